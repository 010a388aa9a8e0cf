// The name the probes report a web view's load event by.
#pragma once

#include <webkit2/webkit2.h>

inline const char* load_event_name(WebKitLoadEvent event) {
    switch (event) {
    case WEBKIT_LOAD_STARTED: return "started";
    case WEBKIT_LOAD_REDIRECTED: return "redirected";
    case WEBKIT_LOAD_COMMITTED: return "committed";
    case WEBKIT_LOAD_FINISHED: return "finished";
    }
    return "unknown";
}
