// The page's way to the backend: its commands, the toasts that report a user's action, and the
// confirmation box. The backend never pushes: everything the page knows comes from a command.
import {$, el, fill} from './dom.js';

// The shell puts its global object on the window; the page uses only its invoke function.
export function invoke(command, args) {
  return window.brackwen.invoke(command, args || {});
}

// The text of a failed command, whichever form the shell rejects with.
export function errorText(failure) {
  if (typeof failure === 'string') return failure;
  return failure && failure.message ? failure.message : String(failure);
}

// Thrown by `call` after the failure has been shown, so that the action stops quietly.
export class ShownFailure extends Error {}

// Runs a command for a user's action: a failure shows its text in an error toast and ends the
// action there.
export async function call(command, args) {
  try {
    return await invoke(command, args);
  } catch (failure) {
    toast(errorText(failure), true);
    throw new ShownFailure(errorText(failure));
  }
}

// A `call` for a listing drawn again and again: the function returned resolves with the answer,
// or with undefined when the command failed (its toast is shown) or when a newer command of the
// same listing was made meanwhile, so an older answer never paints over a newer one.
export function newestCall() {
  let newest = 0;
  return async (command, args) => {
    const seq = ++newest;
    let answer;
    try {
      answer = await call(command, args);
    } catch {
      return undefined;
    }
    return seq === newest ? answer : undefined;
  };
}

// An event handler for an action built on `call`: failures already shown are not reported again.
export function action(run) {
  return (event) => {
    run(event).catch((failure) => {
      if (!(failure instanceof ShownFailure)) throw failure;
    });
  };
}

export function toast(text, isError) {
  const box = el('div', {className: isError ? 'toast err' : 'toast', role: 'status'}, text);
  document.body.append(box);
  setTimeout(() => box.remove(), isError ? 7000 : 3500);
}

// Asks a yes-or-no question. While the box is open the page behind it is inert and the focus is
// on CANCEL, so a stray key press can neither confirm nor reach the page; Escape answers no, as
// CANCEL does; each answer is given once. `danger`: the yes button is drawn as the danger button
// (for what cannot be undone), else as the primary one.
export function confirmBox(title, text, label, {danger = false} = {}) {
  const modal = $('modal');
  const behind = [$('shell'), $('status')];
  const ok = $('m-ok');
  const cancel = $('m-cancel');
  const focusBefore = document.activeElement;
  fill($('m-title'), title);
  fill($('m-body'), text);
  fill(ok, label);
  ok.className = danger ? 'danger' : 'go';
  return new Promise((resolve) => {
    // Ahead of the page's own keys, so that this Escape never reaches STOP.
    const onKey = (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopImmediatePropagation();
      answer(false);
    };
    const answer = (yes) => {
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      window.removeEventListener('keydown', onKey, true);
      modal.hidden = true;
      for (const node of behind) node.inert = false;
      if (focusBefore && focusBefore.isConnected && focusBefore !== document.body) focusBefore.focus();
      resolve(yes);
    };
    const onOk = () => answer(true);
    const onCancel = () => answer(false);
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    window.addEventListener('keydown', onKey, true);
    for (const node of behind) node.inert = true;
    modal.hidden = false;
    cancel.focus();
  });
}
