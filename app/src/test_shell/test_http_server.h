// The test shell's HTTP server: the page's assets and the command layer over HTTP/1.1 on the
// loopback address, so that the page can be driven in an ordinary browser by the page tests.
//
// GET (and HEAD) serve the embedded assets, each with the content security policy, brotli-encoded
// when the client accepts it. "/" is the page. The page is served with one extra script element
// that loads "/test-bridge.js", which defines the page's shell object on top of this server; the
// policy stays as it is, since that script comes from the page's own origin.
// POST /invoke/NAME runs the command NAME with the request body's JSON object as its named
// arguments: 200 with the command's JSON value, 400 with the argument error, 404 for an unknown
// command, 500 with the command's error text.
// Requests whose Host or Origin is not this server's own are refused with 403, so that no other
// web page can drive the commands.
//
// One thread per connection, one request per connection. Thread-safe.
#pragma once

#include "base/error.h"
#include "commands/command_layer.h"
#include "platform/tcp_listener.h"

namespace brackwen {

// Serves connections from `listener` until accepting fails (for example after close_listening()).
// Connection threads are detached and borrow `layer`, which must outlive them (in the test shell
// it lives until the process ends). Returns the error that ended the accept loop.
Error serve_test_http(TcpListener& listener, CommandLayer& layer);

}  // namespace brackwen
