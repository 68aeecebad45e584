; The Windows installer: the window program, rs232-relais-ctl, Qt and the
; MinGW runtime beside them, the example files, the licence, a Start-menu
; entry with the program's icon and an entry in "Apps" to uninstall it.
; Built by scripts/build-windows.sh, which passes
;   /DVERSION=x.y.z /DSTAGE=<installed tree> /DOUTFILE=<setup.exe>
;   /DFILES=<File lines> /DREMOVE=<Delete lines>  (generated from STAGE)
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!include MUI2.nsh
!include x64.nsh

!define NAME "RS232-Relais-Velmora"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\rs232-relais"

Name "${NAME} ${VERSION}"
OutFile "${OUTFILE}"
; A per-machine installation: every user gets the program, each keeps
; "Init.txt" in %APPDATA%\rs232-relais.
RequestExecutionLevel admin
InstallDir "$PROGRAMFILES64\${NAME}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1031 "ProductName" "${NAME}"
VIAddVersionKey /LANG=1031 "FileDescription" "${NAME} Setup"
VIAddVersionKey /LANG=1031 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "LegalCopyright" "Copyright (c) 2026 The RS232-Relais-Velmora developers (MIT)"

!define MUI_ICON "${STAGE}/rs232-relais.ico"
!define MUI_UNICON "${STAGE}/rs232-relais.ico"
!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ; The 64-bit registry view and folders, for the stub is 64-bit too.
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Install"
  SetShellVarContext all
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The menu entry works in the per-user folder, as on Linux; the program
  ; fills a new one with the example files from the installation.
  SetOutPath "$INSTDIR"
  CreateShortCut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\rs232-relais.exe" "--user-folder" \
    "$INSTDIR\rs232-relais.ico" 0 SW_SHOWNORMAL "" "Die fünf Relais einer Relaiskarte am seriellen Anschluss schalten"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The RS232-Relais-Velmora developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\rs232-relais.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${NAME}.lnk"
  ; Only the files this installer put there: a folder the user chose may
  ; hold others, which stay (and so does the folder then).
  !include "${REMOVE}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Each user's %APPDATA%\rs232-relais (their settings) stays, as a Debian
  ; package's removal leaves ~/.config alone.
SectionEnd
