; The setup's uninstaller, uninstall.exe beside orvanta.exe: removes what the
; setup installed, but never over a running Orvanta. It is a program of its
; own rather than NSIS's built-in uninstaller, which hands itself over to a
; copy in %TEMP% and exits 0 at once: whoever runs it (Windows' list of
; programs, a deployment tool, a script) would never learn that the removal
; failed. This one runs to the end and says so in its exit code: 0 removed,
; 1 cancelled, 2 nothing removed because Orvanta would not quit.
;
; Built by the Windows build (cmake/WindowsInstallers.cmake), which defines
; VERSION, ICON, OUTFILE and INSTALLATION_CHECK (installation_check.exe).
;
; Silent: "<folder>\uninstall.exe" /S

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestSupportedOS all
XPStyle on

!include FileFunc.nsh
!include LogicLib.nsh

!define PRODUCT "Orvanta"
!define PUBLISHER "orvanta"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvanta"

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Uninstall"
OutFile "${OUTFILE}"
Icon "${ICON}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
InstallButtonText "Uninstall"

!pragma warning disable 9100
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Uninstall"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"

Page instfiles

Function .onInit
  ; A running program cannot delete its own file: the uninstaller leaves that
  ; to a copy of itself in %TEMP%, started with /finish=<folder>, which waits
  ; until the uninstaller has ended (20 s at most) and removes it and the
  ; folder, when that leaves the folder empty.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/finish=" $R1
  ${IfNot} ${Errors}
    StrCpy $R2 0
    ${Do}
      Delete "$R1\uninstall.exe"
      ${IfNot} ${FileExists} "$R1\uninstall.exe"
      ${OrIf} $R2 >= 80
        ${Break}
      ${EndIf}
      IntOp $R2 $R2 + 1
      Sleep 250
    ${Loop}
    RMDir "$R1"
    Delete /REBOOTOK "$EXEPATH"
    Quit
  ${EndIf}
  StrCpy $INSTDIR $EXEDIR
  MessageBox MB_OKCANCEL|MB_ICONQUESTION "Remove ${PRODUCT} from $INSTDIR?" /SD IDOK IDOK +3
  SetErrorLevel 1
  Quit
FunctionEnd

; Only what the setup put there goes: the folder may be one the user chose
; that holds other files, so it is removed only when that leaves it empty.
Section
  SetShellVarContext current
  InitPluginsDir
  File "/oname=$PLUGINSDIR\installation_check.exe" "${INSTALLATION_CHECK}"
  ; Orvanta quits through its normal exit, which stops its server; one that
  ; does not within 20 s (as long as the setup waits for one) keeps its whole
  ; installation: entry, shortcut and files.
  DetailPrint "Asking Orvanta to quit if it runs from $INSTDIR"
  nsExec::ExecToLog '"$PLUGINSDIR\installation_check.exe" close "$INSTDIR"'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is still running from $INSTDIR and did not quit when asked, so nothing was removed.$\r$\n$\r$\nQuit ${PRODUCT} and run the uninstaller again." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\orvanta.exe"
  Delete "$INSTDIR\orvanta-server.exe"
  Delete "$INSTDIR\package-kind"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$EXEPATH"
  ${If} ${FileExists} "$EXEPATH"
    GetTempFileName $1
    CopyFiles /SILENT /FILESONLY "$EXEPATH" "$1"
    Exec '"$1" /S /finish=$INSTDIR'
  ${Else}
    RMDir "$INSTDIR"
  ${EndIf}
SectionEnd
