#pragma once
// What the window test reads of the bridge's limit on pieces on their way to the page.

namespace vesmer::shell {

// The most pieces of large messages that were on their way to the page at once since the last
// call.
unsigned take_most_pieces_out();

}  // namespace vesmer::shell
