// Whether the bytes a connection has sent, looked at before the door reads
// them, hold its whole request: a head that owes no body, or a head and
// its whole body. Such a connection owes the door nothing more; it waits
// only for the door (DoorProgress::whole).
#pragma once

#include <string_view>

namespace dz::api {

/// What one walk over the bytes a connection has sent finds.
struct RequestLook {
  /// They begin with a whole request head (ending in an empty line) that
  /// declares no body, or a Content-Length all of which follows it. A
  /// chunked body, whose end needs its chunks read, and a head not ended
  /// within the bytes are not whole. A head whose length cannot be read
  /// counts as whole: the door answers it with an error as soon as it
  /// reads it.
  bool whole = false;
  /// That whole request asks for an upgrade (an Upgrade header field, as a
  /// WebSocket's head has). Such a request holds a door's place only until
  /// it is handed over, and waits for one in a lane of its own
  /// (DoorProgress::whole).
  bool upgrade = false;
  /// Not whole, but a whole head that asks to be invited before it sends
  /// its body (`Expect: 100-continue`), whose body has not all come: its
  /// client sends nothing more until the door reads the head and invites
  /// it, so it is allowed a wait for its invitation
  /// (DoorProgress::awaits_invitation).
  bool awaits_invitation = false;
};

RequestLook look_at_request(std::string_view bytes);

}  // namespace dz::api
