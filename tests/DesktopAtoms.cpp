/*
 * Interns a fixed list of window-manager, drag-and-drop and clipboard atoms over one static
 * connection, so a call after a success returns true at once, while a failed one leaves the
 * pointer null and the next call tries again.
 */
#include "DesktopAtoms.h"

#include <X11/Xlib.h>

#include <cstdlib>

bool createDesktopAtomsOnDisplay()
{
    static Display* display = nullptr;   // kept open until the process ends

    if (display != nullptr)
        return true;

    if (std::getenv ("DISPLAY") == nullptr)
        return false;

    display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return false;

    // The atoms the framework's window code looks up with "only if exists".
    const char* names[] = {
        "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
        "_NET_WM_USER_TIME", "_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
        "_NET_WM_STATE_HIDDEN", "XdndAware", "XdndEnter", "XdndLeave", "XdndPosition", "XdndStatus", "XdndDrop",
        "XdndFinished", "XdndSelection", "XdndTypeList", "XdndActionList", "XdndActionCopy", "XdndActionPrivate",
        "XdndActionDescription", "_XEMBED", "_XEMBED_INFO", "XdndActionMove", "XdndActionLink", "XdndActionAsk",
        "CLIPBOARD", "TARGETS"
    };

    // False for only_if_exists makes the server create a missing name; an existing atom is
    // returned unchanged.
    for (auto* name : names)
        XInternAtom (display, name, False);

    // Waits until the server has handled the requests before reporting success; False keeps queued
    // events.
    XSync (display, False);
    return true;
}
