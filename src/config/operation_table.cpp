/*
 * Holds the page interface as one constant table and hands it out as a read-only view. Each row
 * pairs a facility and an operation with the way it is offered, and resolve_default_permissions
 * walks the rows to build the grants: Core and Backend rows become keys there, NeverGranted rows
 * do not. Changing the third field of a row therefore changes what packaged pages may call, with
 * no other edit needed in the grant code.
 */
#include "config/operation_table.hpp"

namespace orvanta::config {
namespace {

// Short names keep the rows below readable. Core is the first value of Offer, so a row written
// without its third field would still compile, take this value and be granted; write the field out
// in each new row. Application facts, events, paths, process control, resources and updates are
// offered this way.
constexpr Offer core = Offer::Core;
// Granted just as Core is; the difference is who does the work, so moving a row between the two
// leaves the grants as they are. Images, menus and tray icons are wholly of this kind. So are
// window.toggleMaximize and webview.toggleDevtools, which are granted along with the questions
// about windows and web views.
constexpr Offer backend = Offer::Backend;
// Such a row never reaches the grant table. It does not cancel a grant either: if the same name
// also stood in a Core or Backend row, that row would still grant it, so a name must appear once.
// Dialogs and the shell facility are wholly of this kind.
constexpr Offer never_granted = Offer::NeverGranted;

// What a packaged page in window "main" may ask of the shell: read-only
// questions about windows, web views and monitors, the page's own events,
// images, menus and tray icons, path arithmetic, updates, and ending or
// restarting the application. Nothing that changes a window or web view, opens
// dialogs, opens addresses, runs programs or touches files (beyond reading an
// image) is granted.
constexpr PageOperation operations[] = {
    // Application
    {"app", "name", core}, {"app", "version", core}, {"app", "identifier", core}, {"app", "bundleType", core},
    {"app", "shellVersion", core}, {"app", "supportsMultipleWindows", core}, {"app", "registerListener", core},
    {"app", "removeListener", core},
    {"app", "show", never_granted}, {"app", "hide", never_granted}, {"app", "setTheme", never_granted},
    {"app", "defaultWindowIcon", never_granted}, {"app", "dataStoreIdentifiers", never_granted},
    {"app", "removeDataStore", never_granted},
    // Dialogs
    {"dialog", "message", never_granted}, {"dialog", "ask", never_granted}, {"dialog", "confirm", never_granted},
    {"dialog", "open", never_granted}, {"dialog", "save", never_granted},
    // Events
    {"event", "emit", core}, {"event", "emitTo", core}, {"event", "listen", core}, {"event", "unlisten", core},
    // Images
    {"image", "fromBytes", backend}, {"image", "fromPath", backend}, {"image", "fromRgba", backend},
    {"image", "rgba", backend}, {"image", "size", backend},
    // Menus
    {"menu", "create", backend}, {"menu", "createDefault", backend}, {"menu", "append", backend},
    {"menu", "prepend", backend}, {"menu", "insert", backend}, {"menu", "remove", backend},
    {"menu", "removeAt", backend}, {"menu", "items", backend}, {"menu", "get", backend}, {"menu", "popup", backend},
    {"menu", "text", backend}, {"menu", "setText", backend}, {"menu", "isEnabled", backend},
    {"menu", "setEnabled", backend}, {"menu", "isChecked", backend}, {"menu", "setChecked", backend},
    {"menu", "setAccelerator", backend}, {"menu", "setIcon", backend}, {"menu", "setAsAppMenu", backend},
    {"menu", "setAsWindowMenu", backend}, {"menu", "setAsWindowsMenu", backend}, {"menu", "setAsHelpMenu", backend},
    // Paths
    {"path", "resolveDirectory", core}, {"path", "resolve", core}, {"path", "normalize", core}, {"path", "join", core},
    {"path", "dirname", core}, {"path", "basename", core}, {"path", "extname", core}, {"path", "isAbsolute", core},
    // Process
    {"process", "exit", core}, {"process", "restart", core},
    // Resources
    {"resources", "close", core},
    // Opening addresses and running programs
    {"shell", "open", never_granted}, {"shell", "spawn", never_granted}, {"shell", "execute", never_granted},
    {"shell", "kill", never_granted}, {"shell", "stdinWrite", never_granted},
    // Tray
    {"tray", "create", backend}, {"tray", "getById", backend}, {"tray", "removeById", backend},
    {"tray", "setIcon", backend}, {"tray", "setMenu", backend}, {"tray", "setTooltip", backend},
    {"tray", "setTitle", backend}, {"tray", "setVisible", backend}, {"tray", "setTempDirPath", backend},
    {"tray", "setIconAsTemplate", backend}, {"tray", "setIconWithAsTemplate", backend},
    {"tray", "setShowMenuOnLeftClick", backend},
    // Updates
    {"updater", "check", core}, {"updater", "download", core}, {"updater", "install", core},
    {"updater", "downloadAndInstall", core},
    // Web views
    {"webview", "list", backend}, {"webview", "position", backend}, {"webview", "size", backend},
    {"webview", "toggleDevtools", backend},
    {"webview", "create", never_granted}, {"webview", "setZoom", never_granted},
    {"webview", "setBackgroundColor", never_granted}, {"webview", "setFocus", never_granted},
    {"webview", "setSize", never_granted}, {"webview", "setPosition", never_granted},
    {"webview", "close", never_granted}, {"webview", "hide", never_granted}, {"webview", "show", never_granted},
    {"webview", "navigate", never_granted}, {"webview", "reparent", never_granted},
    {"webview", "clearBrowsingData", never_granted},
    // Windows
    {"window", "list", backend}, {"window", "title", backend}, {"window", "theme", backend},
    {"window", "scaleFactor", backend}, {"window", "innerPosition", backend}, {"window", "outerPosition", backend},
    {"window", "innerSize", backend}, {"window", "outerSize", backend}, {"window", "isAlwaysOnTop", backend},
    {"window", "isClosable", backend}, {"window", "isDecorated", backend}, {"window", "isEnabled", backend},
    {"window", "isFocused", backend}, {"window", "isFullscreen", backend}, {"window", "isMaximizable", backend},
    {"window", "isMaximized", backend}, {"window", "isMinimizable", backend}, {"window", "isMinimized", backend},
    {"window", "isResizable", backend}, {"window", "isVisible", backend}, {"window", "availableMonitors", backend},
    {"window", "currentMonitor", backend}, {"window", "primaryMonitor", backend},
    {"window", "monitorFromPoint", backend}, {"window", "cursorPosition", backend},
    {"window", "activityName", backend}, {"window", "sceneIdentifier", backend},
    {"window", "toggleMaximize", backend},
    {"window", "create", never_granted}, {"window", "show", never_granted}, {"window", "hide", never_granted},
    {"window", "close", never_granted}, {"window", "destroy", never_granted}, {"window", "setTitle", never_granted},
    {"window", "setSize", never_granted}, {"window", "setMinSize", never_granted},
    {"window", "setMaxSize", never_granted}, {"window", "setPosition", never_granted},
    {"window", "center", never_granted}, {"window", "setFocus", never_granted}, {"window", "minimize", never_granted},
    {"window", "maximize", never_granted}, {"window", "unmaximize", never_granted},
    {"window", "setFullscreen", never_granted}, {"window", "setDecorations", never_granted},
    {"window", "setAlwaysOnTop", never_granted}, {"window", "setResizable", never_granted},
    {"window", "setIcon", never_granted}, {"window", "startDragging", never_granted},
    {"window", "requestUserAttention", never_granted}, {"window", "setCursorIcon", never_granted},
    {"window", "setCursorPosition", never_granted}, {"window", "setIgnoreCursorEvents", never_granted},
};

}  // namespace

// The span refers to the constant array above, which lives as long as the program, so callers may
// keep it and read it from any thread. Rows come in the order written, but the grants are stored
// in a map by facility and operation, so reordering rows changes nothing there. The row {"app",
// "name", core}, for instance, becomes the key "app.name" with one grant for local pages in window
// "main".
std::span<const PageOperation> page_operations() { return operations; }

}  // namespace orvanta::config
