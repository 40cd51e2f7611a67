#pragma once
// The web view's input in the order the user gave it: a button press that follows keys the page
// has not handled yet waits for them (at most 3 s), with whatever input comes after it. See
// input_order.hpp for why.
#include <webkit2/webkit2.h>

namespace quorvane::desktop {

// Watches the view's input from now on, for as long as the view lives. Call once per view, before
// it loads its first page.
void keep_input_order(WebKitWebView* view);

}  // namespace quorvane::desktop
