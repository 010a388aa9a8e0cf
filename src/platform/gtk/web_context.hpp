// What every web view shares through the web context: how it reaches the
// network and what it keeps between runs (downloads: downloads.hpp). UI
// thread only.
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace orvanta::shell {

// Gives the web views the user's proxies, with loopback always direct (see
// shell/proxy_settings.hpp). Call before the first page loads.
void use_user_proxies_except_loopback(WebKitWebsiteDataManager* manager);

// Removes the responses kept from earlier runs: HTTP caches, Cache Storage
// and service workers, any of which could answer in the server's place.
// Cookies and local storage stay. `done` gets an empty text on success, else
// the error's text.
void forget_stored_responses(WebKitWebsiteDataManager* manager, std::function<void(std::string error)> done);

// Keeps web views off every address on the gateway's port but the
// gateway's own, 127.0.0.1: the server listens there alone, and holding it
// keeps anyone else off it, whereas "localhost" (which the web view tries
// as ::1 first), [::1] or other names of this machine could be answered by
// whoever listens there, another user included. Pages, frames and every
// request they make to those addresses fail. `done` gets an empty text once
// the rule is in place, else the error's text. Call before the first page
// loads.
void keep_gateway_on_its_address(WebKitUserContentManager* manager, std::function<void(std::string error)> done);

}  // namespace orvanta::shell
