#pragma once

// An X server that has never run a desktop lacks the atoms a window manager and its clients
// create (WM_PROTOCOLS, _NET_WM_STATE, the Xdnd set, ...). The framework's X11 code looks most of
// them up only if they exist and then passes the missing ones (atom 0) to XChangeProperty, which
// the server refuses with BadAtom, ending the process. When DISPLAY names a server, this creates
// those atoms on it and keeps the connection open for the life of the process (an Xvfb without
// clients would otherwise reset and forget them). Returns false without a display.
bool createDesktopAtomsOnDisplay();
