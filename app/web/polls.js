// The page's polls and what the parts of the page tell each other.
//
// A poll is declared once (`declarePolls`): the command it asks, what draws the reply, and when it
// asks again. Each poll keeps one timer and a request number: a reply to anything but the newest
// request of its poll is dropped, so a slow reply never paints over newer state. The polls that
// follow a job also keep the state of the press that starts it (`press`, see `startJob`).
//
// Every reply a poll draws is then told to the subscribers of the poll's name, and a part may tell
// others of an event of its own (`tell`): that is how one screen learns what another saw, without
// calling into it.
import {call, invoke} from './bridge.js';
import {currentView} from './nav.js';

const polls = new Map();
const subscribers = new Map();

// Declares the polls of `table`, name -> entry:
//   command  the backend command it asks, with no arguments
//   draw     draws a reply: draw(reply, ...options), the options those `refresh` was given
//   every    when to ask again after a drawn reply: every(reply, view, ...options) answers the
//            wait in milliseconds, or null for not until the poll is asked; after a user's
//            command that failed, `reply` is undefined
//   steady   instead of `every`: asks each this many milliseconds, whatever each reply was, and a
//            reply to an extra request does not move that rhythm
export function declarePolls(table) {
  for (const [name, entry] of Object.entries(table)) {
    polls.set(name, {name, ...entry, seq: 0, timer: null, press: null, commands: Promise.resolve()});
  }
  for (const poll of polls.values()) {
    if (poll.steady) poll.timer = setInterval(() => tick(poll), poll.steady);
  }
}

// The poll's press state: null, "asking" from a press until its command answered, "answered"
// until the poll has answered a request made after that.
export const pressOf = (name) => polls.get(name).press;

// Asks the poll `name` now; its next request is timed from this reply. Resolves once the reply is
// drawn or dropped.
export const refresh = (name, ...options) => tick(polls.get(name), ...options);

// Calls `listener(...data)` each time the poll `name` drew a reply (data: the reply) or a part told
// the event `name`.
export function subscribe(name, listener) {
  if (!subscribers.has(name)) subscribers.set(name, []);
  subscribers.get(name).push(listener);
}

// Tells the subscribers of `name`.
export function tell(name, ...data) {
  for (const listener of subscribers.get(name) || []) listener(...data);
}

function nextRequest(poll) {
  if (poll.steady) return ++poll.seq;
  clearTimeout(poll.timer);
  poll.timer = null;
  return ++poll.seq;
}

// One run of a poll: the reply of its command, or undefined when it failed (polls fail quietly)
// or when a newer request of the same poll was made meanwhile. A reply to a request made after a
// job's command answered ends that press: from then on the status decides.
async function ask(poll) {
  const seq = nextRequest(poll);
  const settles = poll.press === 'answered';
  const settle = () => { if (settles && poll.press === 'answered') poll.press = null; };
  let reply;
  try {
    reply = await invoke(poll.command);
  } catch {
    settle();
    return undefined;
  }
  if (seq !== poll.seq) return undefined;
  settle();
  return reply;
}

function show(poll, reply, options) {
  poll.draw(reply, ...options);
  tell(poll.name, reply);
}

function askAgain(poll, reply, options) {
  if (poll.steady) return;
  const wait = poll.every(reply, currentView(), ...options);
  if (wait !== null) poll.timer = setTimeout(() => tick(poll), wait);
}

async function tick(poll, ...options) {
  const reply = await ask(poll);
  if (reply === undefined) return;
  show(poll, reply, options);
  askAgain(poll, reply, options);
}

// Runs the command of a press that starts a job followed by the poll `name`. From the press until
// the command has answered and the poll has answered a request made after that, the poll's press
// is set and the job's buttons stay disabled (`sync` sets them from the page's state), so a double
// click starts the job once; `follow` then polls the job. A refused command gives the buttons
// back at once.
export async function startJob(name, command, args, sync, follow) {
  const poll = polls.get(name);
  poll.press = 'asking';
  sync();
  try {
    await call(command, args);
  } catch (failure) {
    poll.press = null;
    sync();
    throw failure;
  }
  poll.press = 'answered';
  follow();
}

// A user's command whose answer the poll `name` draws: the poll's reply in flight is dropped, so
// an older answer never paints over this one, and the poll goes on afterwards. A poll's commands
// are sent one at a time, each once the one before has answered: the backend applies them in the
// order they were given, never an older change over a newer one.
export function pollCommand(name, command, args) {
  const poll = polls.get(name);
  const send = async () => {
    const seq = nextRequest(poll);
    let answer;
    try {
      answer = await call(command, args);
      if (seq === poll.seq) show(poll, answer, []);
      return answer;
    } finally {
      if (seq === poll.seq) askAgain(poll, answer, []);
    }
  };
  const sent = poll.commands.then(send);
  poll.commands = sent.catch(() => {});
  return sent;
}
