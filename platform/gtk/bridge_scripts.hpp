#pragma once
// The two scripts every web view gets at document start, top frame only.
//
// The internals live in the page's own world so that page scripts can use them; they hold no
// privilege. Calls go out by window.postMessage to the relay, which lives in an isolated world
// where the page cannot reach or fake anything, is the only code that can see the native
// handler, and accepts a message only from its own window (a frame's message has the frame as
// its source). Arguments travel as JSON text and answers come back as JSON text, so no value
// has to cross between worlds as an object. A refused call rejects with the error text itself,
// the way page scripts expect it.
//
// The scripts live beside this file (bridge_internals.js, bridge_relay.js) and are compiled in.
#include <string>

namespace orv::gtk_scripts {

const std::string& internals();
const std::string& relay();

}  // namespace orv::gtk_scripts
