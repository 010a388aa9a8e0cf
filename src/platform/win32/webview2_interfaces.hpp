// The few WebView2 COM interfaces the host uses, declared here because the
// SDK cannot be fetched on the build machines. Only published facts are
// used: each interface's identifier, the order of its methods (its vtable
// slots) and the values of the enumerations passed. Methods the host never
// calls keep their slots as `unused_*` placeholders, in order; slots after
// the last method called are left out, since nothing reaches past them.
//
// Where each fact comes from: Microsoft's WebView2.h of SDK 1.0.2849.39, as
// held by the code-search tool in m417z/WindowsAppSDK-Index, path
// Microsoft.UI.Xaml/deps/Microsoft.Web.WebView2/1.0.2849.39/build/native/include/WebView2.h
// (character offsets in that file given for each, to check them again):
//   ICoreWebView2                                   76eceacb-...  ~100000 (all 58 slots)
//   ICoreWebView2Controller                         4d00c0d1-...  ~1482000
//   ICoreWebView2Environment                        b96d755e-...  ~1644600
//   ICoreWebView2EnvironmentOptions                 2fde08a8-...  ~1806500
//   ICoreWebView2EnvironmentOptions4                ac52d13f-...  ~1810000
//   ICoreWebView2CustomSchemeRegistration           d60ac92c-...  ~1586000
//   ICoreWebView2Settings                           (order only)  ~2275000
//   ICoreWebView2NavigationStartingEventArgs        (order only)  ~1984000 (via ...Args3)
//   ICoreWebView2HttpRequestHeaders                 (order only)  ~1930000
//   ICoreWebView2WebResourceRequest                 (order only)  ~2398000
//   ICoreWebView2WebResourceRequestedEventArgs      (order only)  ~2398000
//   ICoreWebView2Deferral                           (order only)  ~1600000
//   ICoreWebView2Create...EnvironmentCompletedHandler  4e8a3389-...  ~1646000
//   ICoreWebView2Create...ControllerCompletedHandler   6c4819f3-...  ~1646000
//   ICoreWebView2NavigationStartingEventHandler     9adbe429-...  ~139000
//   ICoreWebView2ContentLoadingEventHandler         364471e7-...  ~139000
//   ICoreWebView2DocumentTitleChangedEventHandler   f5f2b923-...  ~139000
//   ICoreWebView2WebResourceRequestedEventHandler   ab00b74c-...  ~170000
//   ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler b99369f3-... ~170000
//   ICoreWebView2ExecuteScriptCompletedHandler      49511172-...  ~170000
//   ICoreWebView2CallDevToolsProtocolMethodCompletedHandler 5c4889f0-... ~185800
//   COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0, COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0  ~84000-100000
// "order only": the host receives these from the runtime and never asks for
// them by identifier, so only their slots matter. The oldest runtime that
// has all of them (custom schemes came last) is 110.0.1587.40, the one SDK
// 1.0.1587.40 names in its release notes.
#pragma once

#include <objidl.h>
#include <windows.h>

namespace orvanta::platform::win32::webview2 {

// {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx} written as its parts.
constexpr GUID make_guid(unsigned long a, unsigned short b, unsigned short c, unsigned char d0, unsigned char d1,
                         unsigned char d2, unsigned char d3, unsigned char d4, unsigned char d5, unsigned char d6,
                         unsigned char d7) {
    // The first three parts are stored as numbers and the last eight as single bytes in written
    // order, so the last two groups of the text form are split byte by byte: 8c05-95a9ceb9d1c5
    // becomes 0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5.
    return GUID{a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}};
}

// The structs below carry no uuid attribute, so __uuidof cannot supply an identifier; a
// QueryInterface written for one of them has to compare against these constants.
inline constexpr GUID iid_environment_options =
    make_guid(0x2fde08a8, 0x1e9a, 0x4766, 0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5);
// ICoreWebView2EnvironmentOptions4 derives straight from IUnknown, not from the first options
// interface, so an object offering both has two vtables and must answer each identifier with the
// pointer to the matching base.
inline constexpr GUID iid_environment_options4 =
    make_guid(0xac52d13f, 0x0d38, 0x475a, 0x9d, 0xca, 0x87, 0x65, 0x80, 0xd6, 0x79, 0x3e);
inline constexpr GUID iid_custom_scheme_registration =
    make_guid(0xd60ac92c, 0x37a6, 0x4b26, 0xa3, 0x9e, 0x95, 0xcf, 0xe5, 0x90, 0x47, 0xbb);
inline constexpr GUID iid_environment_completed =
    make_guid(0x4e8a3389, 0xc9d8, 0x4bd2, 0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d);
inline constexpr GUID iid_controller_completed =
    make_guid(0x6c4819f3, 0xc9b7, 0x4260, 0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c);
inline constexpr GUID iid_navigation_starting_handler =
    make_guid(0x9adbe429, 0xf36d, 0x432b, 0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3);
inline constexpr GUID iid_content_loading_handler =
    make_guid(0x364471e7, 0xf2be, 0x4910, 0xbd, 0xba, 0xd7, 0x20, 0x77, 0xd5, 0x1c, 0x4b);
inline constexpr GUID iid_document_title_changed_handler =
    make_guid(0xf5f2b923, 0x953e, 0x4042, 0x9f, 0x95, 0xf3, 0xa1, 0x18, 0xe1, 0xaf, 0xd4);
inline constexpr GUID iid_web_resource_requested_handler =
    make_guid(0xab00b74c, 0x15f1, 0x4646, 0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71);
// This identifier and the next two all belong to the shared struct
// ICoreWebView2TextCompletedHandler. The C++ type alone does not tell them apart, so an object
// built on it must know which operation it serves to answer QueryInterface correctly.
inline constexpr GUID iid_add_script_completed =
    make_guid(0xb99369f3, 0x9b11, 0x47b5, 0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17);
inline constexpr GUID iid_execute_script_completed =
    make_guid(0x49511172, 0xcc67, 0x4bca, 0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc);
inline constexpr GUID iid_devtools_method_completed =
    make_guid(0x5c4889f0, 0x5ef6, 0x4c5a, 0x95, 0x2c, 0xd8, 0xf1, 0xb9, 0x2d, 0x05, 0x74);

// What an add_* method gives back to remove the handler again (a 64-bit
// number); the host never removes one, the web view's end does.
struct EventToken {
    // The runtime writes the whole number through the pointer given to an add_* method, so this
    // struct must stay exactly 64 bits wide.
    long long value;
};

// Enumeration values passed to the runtime.
inline constexpr int web_resource_context_all = 0;
// Plain int has the size of the published enumeration, so the argument travels to the runtime in
// the same form.
inline constexpr int move_focus_programmatic = 0;

// Declared ahead because the types refer to each other in a circle: the web view takes handlers,
// and the handlers' Invoke takes the web view.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// Returned by CreateWebResourceResponse and handed back through put_Response;
// the host calls nothing on it.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// Arguments the host reads nothing from.
struct ICoreWebView2ContentLoadingEventArgs : IUnknown {};

// Keeps a web resource request open after its handler has returned, so that the response can be
// supplied later. It comes from GetDeferral on the event's arguments.
struct ICoreWebView2Deferral : IUnknown {
    // Ends the wait. The response has to be set before this call, and a deferral that is never
    // completed leaves the request pending.
    virtual HRESULT STDMETHODCALLTYPE Complete() = 0;
};

// IUnknown's three methods fill slots 0 to 2, so the first method declared in each interface here
// is slot 3; GetHeader is 3 and Contains is 5. Moving or dropping a line shifts all later slots,
// and the compiler cannot notice it.
struct ICoreWebView2HttpRequestHeaders : IUnknown {
    // As with the other LPWSTR* results read from the runtime, the callee allocates the text and
    // the caller frees it with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) = 0;
    // A placeholder holds the slot but not the real parameter list, so it must not be called as it
    // stands. To use one, give it its published signature and leave it in the same position.
    virtual HRESULT STDMETHODCALLTYPE unused_GetHeaders() = 0;
    // BOOL is a four-byte int; a one-byte C++ bool behind this pointer would be overwritten past
    // its end.
    virtual HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) = 0;
};

struct ICoreWebView2WebResourceRequest : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_Uri() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_Method() = 0;
    // The stream comes with a reference of its own, which the caller must release.
    virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_Content() = 0;
    // Slot 9: the three getter and setter pairs above fill 3 to 8, which is why the setters keep
    // their places.
    virtual HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) = 0;
};

// One intercepted request. The handler reads it through get_Request and answers with put_Response,
// either before Invoke returns or later under a deferral.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_Response() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
    // Has to be called while Invoke is still running; once the handler has returned without a
    // deferral, the runtime goes on with whatever response is set by then.
    virtual HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) = 0;
};

// Describes a navigation that has not yet begun, so a handler can judge the address and still
// refuse it.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsUserInitiated() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsRedirected() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_RequestHeaders() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_Cancel() = 0;
    // A nonzero value stops the navigation. It must be set before Invoke returns, because the
    // runtime reads the decision then.
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// The getters and setters come in pairs, getter first: pair n, counted from 0, has slots 3 + 2n
// and 4 + 2n. Devtools is pair 4, so its setter is slot 12; zoom control is pair 7, with its
// setter at 18.
struct ICoreWebView2Settings : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsScriptEnabled() = 0;
    // Affects the scripts of documents loaded by later navigations, not the document already
    // shown. Script passed to ExecuteScript still runs when this is off.
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsWebMessageEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_AreDefaultScriptDialogsEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_AreDefaultScriptDialogsEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsStatusBarEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_IsStatusBarEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_AreDevToolsEnabled() = 0;
    // Governs whether the user can open the tools by menu or keyboard.
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_AreDefaultContextMenusEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_AreDefaultContextMenusEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_AreHostObjectsAllowed() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsZoomControlEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
};

// Handlers the host implements; the runtime calls Invoke.
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
    // Under COM's rules both pointers are lent for the length of the call: an implementation that
    // keeps one must AddRef it and release it later. The same holds for the other Invoke methods.
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};
struct ICoreWebView2ContentLoadingEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs* args) = 0;
};
struct ICoreWebView2DocumentTitleChangedEventHandler : IUnknown {
    // The arguments carry nothing about the title, hence the bare IUnknown; the new text is read
    // from the sender with get_DocumentTitle.
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};
// The three completion handlers that report a text share one shape.
struct ICoreWebView2TextCompletedHandler : IUnknown {
    // What the text holds depends on the operation: the identifier of an added script, the value
    // of an executed script as JSON, or the JSON reply of a devtools method. It is lent for the
    // call only, so it must be copied to be kept, and error has to be checked first.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR result) = 0;
};
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    // The environment is usable only if error reports success, and needs an AddRef to outlive the
    // call, since later controllers and responses are made from it.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* environment) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    // Delivers the controller asked for with CreateCoreWebView2Controller. It too needs an AddRef
    // to be kept; the page itself is then reached through get_CoreWebView2.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* controller) = 0;
};

// The page side of a web view: navigation, scripts and events. The 55 methods declared fill slots
// 3 to 57, so the placeholders between are what bring, for example, ExecuteScript to slot 29 and
// CallDevToolsProtocolMethod to 36.
struct ICoreWebView2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
    // Returns once the navigation is requested, not when the page is loaded. Handlers and filters
    // meant to see it must be registered beforehand.
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_NavigateToString() = 0;
    // The runtime takes its own reference to the handler, so the caller may release its reference
    // after a successful call.
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                             EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_NavigationStarting() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                                         EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ContentLoading() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_SourceChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_SourceChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_HistoryChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_HistoryChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_NavigationCompleted() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_NavigationCompleted() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_FrameNavigationStarting() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_FrameNavigationStarting() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_FrameNavigationCompleted() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_FrameNavigationCompleted() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_ScriptDialogOpening() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ScriptDialogOpening() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_PermissionRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_PermissionRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_ProcessFailed() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ProcessFailed() = 0;
    // Applies to documents created after the script is registered, which is confirmed by the
    // handler. Navigating before that confirmation can load a page without the script.
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script,
                                                                          ICoreWebView2TextCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_RemoveScriptToExecuteOnDocumentCreated() = 0;
    // Runs in the document current at that moment and reports through the handler later; the
    // returned HRESULT tells only whether the request was accepted.
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2TextCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_CapturePreview() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_Reload() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_PostWebMessageAsJson() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_PostWebMessageAsString() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_WebMessageReceived() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_WebMessageReceived() = 0;
    // The parameters are the text of a JSON object, so a method without any takes "{}".
    virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR parameters_json,
                                                                 ICoreWebView2TextCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_BrowserProcessId() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_CanGoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_CanGoForward() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_GoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_GoForward() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_GetDevToolsProtocolEventReceiver() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_NewWindowRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_NewWindowRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler* handler,
                                                               EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_DocumentTitleChanged() = 0;
    // Gives the title at the time of the call, which is what a title-changed handler needs as its
    // event brings none.
    virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_AddHostObjectToScript() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_RemoveHostObjectFromScript() = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_ContainsFullScreenElementChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ContainsFullScreenElementChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_ContainsFullScreenElement() = 0;
    // Registering the handler is not enough: the event is raised only for requests that match a
    // filter added with AddWebResourceRequestedFilter.
    virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                               EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_WebResourceRequested() = 0;
    // The address may hold the wildcards * and ?, so one filter can cover a whole scheme; the
    // context narrows it by kind of resource, with web_resource_context_all leaving the kind open.
    virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int resource_context) = 0;
};

// The window side of a web view: its visibility, place, focus and end. The methods fill slots 3 to
// 25, with MoveFocus at 12 and get_CoreWebView2 last.
struct ICoreWebView2Controller : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE unused_get_IsVisible() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_Bounds() = 0;
    // The rectangle is passed by value and is measured in the parent window's client area, so it
    // has to be set again whenever the parent is resized.
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_ZoomFactor() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_ZoomFactor() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_ZoomFactorChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_ZoomFactorChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_SetBoundsAndZoomFactor() = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_MoveFocusRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_MoveFocusRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_GotFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_GotFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_LostFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_LostFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_add_AcceleratorKeyPressed() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_remove_AcceleratorKeyPressed() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_get_ParentWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_put_ParentWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_NotifyParentWindowPositionChanged() = 0;
    // Ends the web view explicitly instead of waiting for the last reference to go. Calls on it
    // afterwards fail, so this belongs last.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) = 0;
};

struct ICoreWebView2Environment : IUnknown {
    // Asynchronous: success here means only that creation has started, and the controller or the
    // failure arrives at the handler. The thread must keep pumping messages for that to happen.
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
    // The headers are one text with the lines separated by CR LF. The response is then given to
    // put_Response of the request it answers.
    virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                                LPCWSTR headers,
                                                                ICoreWebView2WebResourceResponse** response) = 0;
};

// Implemented by the host: the runtime reads the options through these.
struct ICoreWebView2EnvironmentOptions : IUnknown {
    // Here the roles are reversed: the host allocates the returned text, and it must use
    // CoTaskMemAlloc because the runtime frees it with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
    // The setters are pure virtual and hold slots between the getters, so an implementation has to
    // define them even if it fixes its values itself.
    virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

// Describes one custom scheme to the runtime. The name has a getter only, so an implementation
// must receive it in some other way, such as its constructor.
struct ICoreWebView2CustomSchemeRegistration : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL secure) = 0;
    // Both the array and each text in it are allocated with CoTaskMemAlloc and pass to the caller,
    // who frees the texts first and then the array.
    virtual HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* has_authority) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL has_authority) = 0;
};

struct ICoreWebView2EnvironmentOptions4 : IUnknown {
    // The callee allocates the array with CoTaskMemAlloc and adds a reference to each element; the
    // caller releases the elements and frees the array. Handing out a member array directly would
    // have it freed from under its owner.
    virtual HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(
        UINT32 count, ICoreWebView2CustomSchemeRegistration** registrations) = 0;
};

// The environment factory, as WebView2Loader.dll exports it.
using CreateEnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// The runtime's own entry point in EmbeddedBrowserWebView.dll, as public
// projects that load the runtime without the loader document it: whether to
// look for a running instance, the kind of runtime (0: the installed one),
// the user-data folder, the options and the completion handler.
using CreateEnvironmentInternal = HRESULT(STDAPICALLTYPE*)(
    bool check_running_instance, int runtime_kind, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace orvanta::platform::win32::webview2
