; The Windows setup: installs orvanta.exe with its server beside it for the
; current user, a Start-menu shortcut, the entry in the list of installed
; programs and an uninstaller; gets the WebView2 runtime when it is missing.
;
; Built by the Windows build (cmake/WindowsInstallers.cmake), which defines:
;   VERSION      the project's version, e.g. 2.0.8
;   PROGRAM      orvanta.exe
;   SERVER       the server shipped as orvanta-server.exe
;   ICON         the icon group made from icons/ (.ico)
;   OUTFILE      the setup's file name
;   BOOTSTRAPPER (optional) MicrosoftEdgeWebview2Setup.exe to ship inside the
;                setup instead of downloading it when the runtime is missing
;   SIGNATURE_CHECKER  verify_signature.exe, which accepts only a file signed
;                by Microsoft
;   UNINSTALLER  uninstall.exe, made from uninstall.nsi
;   INSTALLATION_CHECK  installation_check.exe
;
; Silent install: setup.exe /S [/D=<folder>] (/D last, unquoted).
; Silent uninstall: "<folder>\uninstall.exe" /S
; Exit codes: 0 installed, 1 cancelled, 2 stopped with an error (the folder
; cannot be used, Orvanta is installed from its .msi, a file still held).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestSupportedOS all
; The system's visual styles for the setup's dialogs, as for Orvanta's own.
XPStyle on

!include LogicLib.nsh

!define PRODUCT "Orvanta"
!define PUBLISHER "orvanta"
; The application's identifier, its windows' taskbar identity.
!define APP_ID "app.orvanta.desktop"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvanta"
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_BOOTSTRAPPER_URL "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
OutFile "${OUTFILE}"
Icon "${ICON}"
BrandingText "${PRODUCT} ${VERSION}"
; Per user, so no elevation; an update or a second install goes where the
; first one went unless /D says otherwise.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show

; The product sets no copyright text.
!pragma warning disable 9100
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"

Page directory
Page instfiles

; An update runs the setup as soon as Orvanta has exited, and Windows may hold
; the program's file a moment longer: wait for it (20 s at most) instead of
; failing over a lock that is about to go. A file still held then stops the
; setup with an error (exit code 2) rather than leaving the old program in
; place behind a setup that reports success.
Function WaitUntilWritable
  Exch $0
  Push $1
  Push $2
  StrCpy $2 0
  ${DoWhile} ${FileExists} $0
    ClearErrors
    FileOpen $1 $0 a
    ${IfNot} ${Errors}
      FileClose $1
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $2 >= 80
      DetailPrint "$0 is still in use."
      MessageBox MB_OK|MB_ICONSTOP "Orvanta is still running, so $0 cannot be replaced.$\r$\n$\r$\nQuit Orvanta and run this setup again." /SD IDOK
      Abort
    ${EndIf}
    Sleep 250
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The runtime is there when its client entry (per machine in the 32-bit view,
; or per user) names a version; an empty one or 0.0.0.0 is what an
; uninstalled runtime leaves behind. Leaves 1 or 0 on the stack.
Function WebView2Present
  Push $0
  SetRegView 32
  ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  SetRegView 64
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    StrCpy $0 0
  ${Else}
    StrCpy $0 1
  ${EndIf}
  Exch $0
FunctionEnd

; Runs Microsoft's bootstrapper silently: the one shipped inside this setup,
; or else one downloaded with the system's curl.exe (NSIS's own downloader
; speaks no HTTPS; --proto-redir keeps a redirect from leaving HTTPS, which
; --proto alone does not). Either way the file runs only when its signature
; is valid and Microsoft's: whatever the network or the release's maker put
; there otherwise is deleted unrun. Orvanta is installed either way; without
; the runtime it tells the user what to install when it starts.
Function EnsureWebView2
  Call WebView2Present
  Pop $0
  ${If} $0 == 1
    DetailPrint "The WebView2 runtime is installed."
    Return
  ${EndIf}
  InitPluginsDir
  StrCpy $1 "$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe"
!ifdef BOOTSTRAPPER
  File "/oname=$1" "${BOOTSTRAPPER}"
!else
  DetailPrint "Downloading the WebView2 runtime's installer from ${WEBVIEW2_BOOTSTRAPPER_URL}"
  nsExec::ExecToLog '"$SYSDIR\curl.exe" --fail --location --proto =https --proto-redir =https --tlsv1.2 --silent --show-error --output "$1" "${WEBVIEW2_BOOTSTRAPPER_URL}"'
  Pop $2
  ${If} $2 != 0
    DetailPrint "The download failed (curl: $2)."
  ${EndIf}
!endif
  ${If} ${FileExists} $1
    File "/oname=$PLUGINSDIR\verify_signature.exe" "${SIGNATURE_CHECKER}"
    ; Anything but exit code 0 ("error" when it could not start) refuses.
    nsExec::ExecToLog '"$PLUGINSDIR\verify_signature.exe" "$1"'
    Pop $2
    ${If} $2 == 0
      DetailPrint "Installing the WebView2 runtime"
      ExecWait '"$1" /silent /install' $2
    ${Else}
      DetailPrint "The WebView2 runtime's installer is not signed by Microsoft, so it was not run."
    ${EndIf}
    Delete $1
  ${EndIf}
  Call WebView2Present
  Pop $0
  ${If} $0 != 1
    DetailPrint "The WebView2 runtime could not be installed. Orvanta needs it to show its window."
    MessageBox MB_OK|MB_ICONEXCLAMATION "The Microsoft Edge WebView2 Runtime could not be installed, so Orvanta cannot show its window yet.$\r$\n$\r$\nConnect to the internet and run this setup again, or install the runtime from https://developer.microsoft.com/microsoft-edge/webview2/." /SD IDOK
  ${EndIf}
FunctionEnd

; Stops the setup before it has changed anything: says why (in the details
; and, unless silent, in a message box) and ends with exit code 2.
!macro Refuse MESSAGE
  DetailPrint "${MESSAGE}"
  MessageBox MB_OK|MB_ICONSTOP "${MESSAGE}" /SD IDOK
  SetErrorLevel 2
  Abort
!macroend

; Refuses a folder from which Windows could not start Orvanta's programs,
; and a second installation beside the one the MSI package made: the
; package's and the setup's removal would take each other's files.
Function CheckBeforeInstalling
  ReadRegStr $0 HKCU "Software\orvanta\Orvanta" "InstallDir"
  ${If} $0 != ""
    !insertmacro Refuse "${PRODUCT} is already installed from its Windows Installer package (.msi) in $0.$\r$\n$\r$\nUpdate it with the new .msi, or remove it (Settings, Apps) before installing with this setup."
  ${EndIf}
  InitPluginsDir
  File "/oname=$PLUGINSDIR\installation_check.exe" "${INSTALLATION_CHECK}"
  nsExec::ExecToLog '"$PLUGINSDIR\installation_check.exe" folder "$INSTDIR"'
  Pop $0
  ${If} $0 != 0
    StrLen $1 "$INSTDIR"
    !insertmacro Refuse "The folder $INSTDIR is too long ($1 characters): Windows cannot start Orvanta's programs from it.$\r$\n$\r$\nChoose a folder of at most 240 characters."
  ${EndIf}
FunctionEnd

Section "Orvanta" ProgramSection
  SetShellVarContext current
  Call CheckBeforeInstalling
  SetOutPath "$INSTDIR"
  Push "$INSTDIR\orvanta.exe"
  Call WaitUntilWritable
  Push "$INSTDIR\orvanta-server.exe"
  Call WaitUntilWritable
  File "/oname=orvanta.exe" "${PROGRAM}"
  File "/oname=orvanta-server.exe" "${SERVER}"
  Push "$INSTDIR\uninstall.exe"
  Call WaitUntilWritable
  File "/oname=uninstall.exe" "${UNINSTALLER}"
  ; Tells the program how it was installed: the update facility replaces an
  ; installation with the setup only when this says "nsis".
  FileOpen $0 "$INSTDIR\package-kind" w
  FileWrite $0 "nsis"
  FileClose $0
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\orvanta.exe" "" "$INSTDIR\orvanta.exe" 0
  ; The identity the program gives its windows, so the taskbar groups them
  ; with this shortcut and pins it.
  nsExec::ExecToLog '"$PLUGINSDIR\installation_check.exe" identify "$SMPROGRAMS\${PRODUCT}.lnk" ${APP_ID}'
  Pop $0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orvanta.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${ProgramSection} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call EnsureWebView2
SectionEnd
