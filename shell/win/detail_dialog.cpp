// The detail settings dialog: the family switches and mutual connection, the
// log mode, the two map tables with their sections, and the generation of the
// local-to-official table. OK applies the switches, paths and sections to the
// relay options and writes the log mode at once; the file dialogs store a
// chosen path at once, before OK.
#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>

#include "config/map_invert.h"
#include "config/settings.h"
#include "relay/client.h"
#include "shell/messages.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"

namespace {

constexpr int kLogModeCount = 3;

struct FamilyBox {
  int control;
  int* flag;
};

// The check boxes and the relay options they hold, in the order they are set.
void familyBoxes(FamilyBox (&boxes)[4]) {
  boxes[0] = {IDC_MUTUAL_CONNECTION, &relayOptions.mutualConnection};
  boxes[1] = {IDC_ROGPS, &relayOptions.kindEnabled[KindRoGps]};
  boxes[2] = {IDC_RAGPOS, &relayOptions.kindEnabled[KindRagPos]};
  boxes[3] = {IDC_ACONAVI, &relayOptions.kindEnabled[KindAcoNavi]};
}

void takeDroppedFiles(HWND dialog, int control) {
  HWND edit = GetDlgItem(dialog, control);
  WNDPROC own = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(dropEditProc)));
  // Both fields are edits: their own procedure is the edit class's.
  if (own != nullptr && own != dropEditProc) shell.editClassProc = own;
}

void initDetailDialog(HWND dialog) {
  FamilyBox boxes[4];
  familyBoxes(boxes);
  for (const FamilyBox& box : boxes)
    SendDlgItemMessageA(dialog, box.control, BM_SETCHECK, static_cast<WPARAM>(*box.flag), 0);

  int logMode = readLogMode();
  for (int i = 0; i < kLogModeCount; ++i)
    SendDlgItemMessageA(dialog, IDC_LOG_MODE, CB_INSERTSTRING, static_cast<WPARAM>(i),
                        reinterpret_cast<LPARAM>(kLogModeNames[i]));
  // Outside 0 to 2 nothing is selected.
  SendDlgItemMessageA(dialog, IDC_LOG_MODE, CB_SETCURSEL, static_cast<WPARAM>(logMode), 0);

  SetDlgItemTextA(dialog, IDC_MAP_TO_LOCAL_PATH, relayOptions.mapToLocalPath);
  SetDlgItemTextA(dialog, IDC_MAP_TO_LOCAL_SECTION, relayOptions.mapToLocalSection);
  SetDlgItemTextA(dialog, IDC_LOCAL_TO_MAP_PATH, relayOptions.localToMapPath);
  SetDlgItemTextA(dialog, IDC_LOCAL_TO_MAP_SECTION, relayOptions.localToMapSection);

  takeDroppedFiles(dialog, IDC_MAP_TO_LOCAL_PATH);
  takeDroppedFiles(dialog, IDC_LOCAL_TO_MAP_PATH);
}

void commitDetailDialog(HWND dialog) {
  int selected = static_cast<int>(SendDlgItemMessageA(dialog, IDC_LOG_MODE, CB_GETCURSEL, 0, 0));
  saveLogMode(selected);

  FamilyBox boxes[4];
  familyBoxes(boxes);
  for (const FamilyBox& box : boxes)
    *box.flag = IsDlgButtonChecked(dialog, box.control) == BST_CHECKED ? 1 : 0;

  GetDlgItemTextA(dialog, IDC_MAP_TO_LOCAL_PATH, relayOptions.mapToLocalPath, kMapPathSize);
  GetDlgItemTextA(dialog, IDC_LOCAL_TO_MAP_PATH, relayOptions.localToMapPath, kMapPathSize);
  GetDlgItemTextA(dialog, IDC_MAP_TO_LOCAL_SECTION, relayOptions.mapToLocalSection,
                  kMapSectionSize);
  GetDlgItemTextA(dialog, IDC_LOCAL_TO_MAP_SECTION, relayOptions.localToMapSection,
                  kMapSectionSize);
  // A relative path typed or dropped in is taken against the settings directory.
  resolveBesideSettings(relayOptions.mapToLocalPath);
  resolveBesideSettings(relayOptions.localToMapPath);
}

void invertFromDialog(HWND dialog) {
  bool chosen = chooseSaveFile(dialog, relayOptions.localToMapPath) != 0;
  if (!chosen) return;
  // The source is the table in effect, not what 1013 may hold unconfirmed.
  if (invertMapTable(relayOptions.localToMapPath, relayOptions.mapToLocalPath) == kOk)
    SetDlgItemTextA(dialog, IDC_LOCAL_TO_MAP_PATH, relayOptions.localToMapPath);
}

}  // namespace

void fillFileDialogRecord(OPENFILENAMEA& record, HWND owner, char* path, bool save) {
  ZeroMemory(&record, sizeof record);
  // The record form without the Windows 2000 additions (76 bytes in a 32-bit build).
  record.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
  record.hwndOwner = owner;
  record.lpstrFilter = kMapFileFilter;
  record.nFilterIndex = save ? 2 : 1;
  record.lpstrFile = path;
  record.nMaxFile = kMapPathSize;
  record.lpstrTitle = save ? kSaveFileTitle : kOpenFileTitle;
  record.Flags = save ? OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY
                      : OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  record.lpstrDefExt = kMapFileExtension;
}

int chooseOpenFile(HWND owner, char* path) {
  OPENFILENAMEA record;
  fillFileDialogRecord(record, owner, path, false);
  return GetOpenFileNameA(&record);
}

int chooseSaveFile(HWND owner, char* path) {
  OPENFILENAMEA record;
  fillFileDialogRecord(record, owner, path, true);
  return GetSaveFileNameA(&record);
}

LRESULT CALLBACK dropEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DROPFILES) {
    HDROP drop = reinterpret_cast<HDROP>(wParam);
    char name[kMapPathSize] = "";
    DragQueryFileA(drop, 0, name, sizeof name);
    // A folder, or a name whose attributes cannot be read (every bit set),
    // leaves the text as it was.
    if ((GetFileAttributesA(name) & FILE_ATTRIBUTE_DIRECTORY) == 0) SetWindowTextA(edit, name);
    DragFinish(drop);
  }
  return CallWindowProcA(shell.editClassProc, edit, message, wParam, lParam);
}

INT_PTR CALLBACK detailDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) {
    initDetailDialog(dialog);
    return 1;
  }
  if (message != WM_COMMAND) return 0;
  switch (LOWORD(wParam)) {
    case IDOK:
      commitDetailDialog(dialog);
      EndDialog(dialog, IDOK);
      return 1;
    case IDCANCEL:
      EndDialog(dialog, IDCANCEL);
      return 1;
    case IDC_MAP_TO_LOCAL_BROWSE:
      chooseOpenFile(dialog, relayOptions.mapToLocalPath);
      SetDlgItemTextA(dialog, IDC_MAP_TO_LOCAL_PATH, relayOptions.mapToLocalPath);
      return 1;
    case IDC_LOCAL_TO_MAP_BROWSE:
      chooseOpenFile(dialog, relayOptions.localToMapPath);
      SetDlgItemTextA(dialog, IDC_LOCAL_TO_MAP_PATH, relayOptions.localToMapPath);
      return 1;
    case IDC_INVERT_MAP_TABLE:
      invertFromDialog(dialog);
      return 1;
    default:
      return 0;
  }
}
