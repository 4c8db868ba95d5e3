// The detail settings dialog, created from the real resources under Wine and
// driven by messages.
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/profile.h"
#include "relay/client.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"
#include "shell_fixture.h"
#include "support/log.h"
#include "support/settings_path.h"

namespace {

// For a button that opens a modal loop of its own: the click happens once the
// current step has returned.
void postClick(HWND dialog, int id) { PostMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

int checkState(HWND dialog, int id) {
  return static_cast<int>(SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0));
}

std::string settingValue(const char* section, const char* key) {
  char value[64];
  readProfileText(section, key, "(none)", value, sizeof value, settingsPath);
  return value;
}

// The file name field of the common file dialogs (edt1, or cmb13 whose edit
// it is on other versions).
void typeFileName(HWND box, const std::string& path) {
  HWND field = GetDlgItem(box, 0x480);
  if (field == nullptr) field = GetDlgItem(box, 0x47C);
  SetWindowTextA(field, path.c_str());
}

}  // namespace

class DetailDialog : public ShellTest {
 protected:
  // Plays `inDialog` in the detail dialog opened from the settings dialog,
  // then ends it with `endButton` (IDOK or IDCANCEL).
  bool runWith(const std::function<void(HWND)>& inDialog, int endButton) {
    ModalScript script;
    script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
      inDialog(dialog);
      postClick(dialog, endButton);
    });
    bool ran = runDetailDialog(script);
    if (!ran) ADD_FAILURE() << "steps left: " << script.pending();
    return ran;
  }
  std::string path(const char* name) { return dir_.path(name); }
};

TEST_F(DetailDialog, ShowsTheOptionsAndTheStoredLogMode) {
  startProgram();
  relayOptions.mutualConnection = 0;
  relayOptions.kindEnabled[KindRoGps] = 1;
  relayOptions.kindEnabled[KindRagPos] = 0;
  relayOptions.kindEnabled[KindAcoNavi] = 2;  // a hand-edited flag: any non-zero is on
  std::strcpy(relayOptions.mapToLocalPath, "C:\\maps\\mapjp.ini");
  std::strcpy(relayOptions.localToMapPath, "C:\\maps\\jpmap.ini");
  std::strcpy(relayOptions.mapToLocalSection, "Map");
  std::strcpy(relayOptions.localToMapSection, "日本語");
  struct Row {
    const char* name;
    const char* log;  // nullptr: no key
    int selected;
    const char* shown;
  };
  static const Row rows[] = {
      {"no log key: the default 1", nullptr, 1, "ログを取る"},
      {"log 0", "0", 0, "ログを取らない"},
      {"log 2", "2", 2, "ログを取る(毎回上書)"},
      {"log 4: no entry selected", "4", -1, ""},
      {"log -1: no entry selected", "-1", -1, ""},
  };
  for (const Row& row : rows) {
    if (row.log != nullptr) writeProfileText("set", "log", row.log, settingsPath);
    runWith(
        [&](HWND dialog) {
          EXPECT_FALSE(IsWindowEnabled(shell.settingsDialog)) << row.name << ": owner disabled";
          EXPECT_EQ(GetWindow(dialog, GW_OWNER), shell.settingsDialog) << row.name;
          EXPECT_EQ(checkState(dialog, IDC_MUTUAL_CONNECTION), BST_UNCHECKED) << row.name;
          EXPECT_EQ(checkState(dialog, IDC_ROGPS), BST_CHECKED) << row.name;
          EXPECT_EQ(checkState(dialog, IDC_RAGPOS), BST_UNCHECKED) << row.name;
          EXPECT_EQ(checkState(dialog, IDC_ACONAVI), BST_CHECKED) << row.name;
          HWND list = GetDlgItem(dialog, IDC_LOG_MODE);
          ASSERT_EQ(SendMessageA(list, CB_GETCOUNT, 0, 0), 3) << row.name;
          static const char* const entries[] = {"ログを取らない", "ログを取る",
                                                "ログを取る(毎回上書)"};
          for (int i = 0; i < 3; ++i) {
            char entry[64] = "";
            SendMessageA(list, CB_GETLBTEXT, static_cast<WPARAM>(i),
                         reinterpret_cast<LPARAM>(entry));
            EXPECT_STREQ(entry, entries[i]) << row.name << ": entry " << i;
          }
          EXPECT_EQ(SendMessageA(list, CB_GETCURSEL, 0, 0), row.selected) << row.name;
          EXPECT_EQ(windowText(list), row.shown) << row.name;
          EXPECT_EQ(itemText(dialog, IDC_MAP_TO_LOCAL_PATH), "C:\\maps\\mapjp.ini") << row.name;
          EXPECT_EQ(itemText(dialog, IDC_LOCAL_TO_MAP_PATH), "C:\\maps\\jpmap.ini") << row.name;
          EXPECT_EQ(itemText(dialog, IDC_MAP_TO_LOCAL_SECTION), "Map") << row.name;
          EXPECT_EQ(itemText(dialog, IDC_LOCAL_TO_MAP_SECTION), "日本語") << row.name;
        },
        IDCANCEL);
    EXPECT_TRUE(IsWindowEnabled(shell.settingsDialog)) << row.name << ": owner enabled again";
  }
}

TEST_F(DetailDialog, OkAppliesTheBoxesPathsAndSectionsAndWritesTheLogMode) {
  startProgram();
  struct Row {
    const char* name;
    const char* storedLog;
    int select;  // -2: leave the list as it opened
    const char* written;
    std::string typedSection;
    std::string keptSection;
  };
  const Row rows[] = {
      {"stored 4: nothing selected, -1 written", "4", -2, "-1", "maps", "maps"},
      {"overwrite chosen", "1", 2, "2", "abcdefghijklmnopqrst", "abcdefghijklmno"},
      {"no log chosen", "2", 0, "0", "", ""},
  };
  for (const Row& row : rows) {
    writeProfileText("set", "log", row.storedLog, settingsPath);
    relayOptions.mutualConnection = 1;
    relayOptions.kindEnabled[KindRoGps] = 0;
    relayOptions.kindEnabled[KindRagPos] = 1;
    relayOptions.kindEnabled[KindAcoNavi] = 5;
    std::string mapToLocal = path("official.ini");
    std::string localToMap = path("local.ini");
    runWith(
        [&](HWND dialog) {
          SendDlgItemMessageA(dialog, IDC_MUTUAL_CONNECTION, BM_SETCHECK, BST_UNCHECKED, 0);
          SendDlgItemMessageA(dialog, IDC_ROGPS, BM_SETCHECK, BST_CHECKED, 0);
          click(dialog, IDC_RAGPOS);  // ticked, so this unticks it
          if (row.select != -2)
            SendDlgItemMessageA(dialog, IDC_LOG_MODE, CB_SETCURSEL,
                                static_cast<WPARAM>(row.select), 0);
          setText(dialog, IDC_MAP_TO_LOCAL_PATH, mapToLocal);
          setText(dialog, IDC_LOCAL_TO_MAP_PATH, localToMap);
          setText(dialog, IDC_MAP_TO_LOCAL_SECTION, row.typedSection);
          setText(dialog, IDC_LOCAL_TO_MAP_SECTION, "jp");
        },
        IDOK);
    EXPECT_EQ(settingValue("set", "log"), row.written) << row.name;
    EXPECT_EQ(relayOptions.mutualConnection, 0) << row.name;
    EXPECT_EQ(relayOptions.kindEnabled[KindRoGps], 1) << row.name;
    EXPECT_EQ(relayOptions.kindEnabled[KindRagPos], 0) << row.name;
    EXPECT_EQ(relayOptions.kindEnabled[KindAcoNavi], 1) << row.name << ": stored as 0 or 1";
    EXPECT_EQ(std::string(relayOptions.mapToLocalPath), mapToLocal) << row.name;
    EXPECT_EQ(std::string(relayOptions.localToMapPath), localToMap) << row.name;
    EXPECT_EQ(std::string(relayOptions.mapToLocalSection), row.keptSection) << row.name;
    EXPECT_EQ(std::string(relayOptions.localToMapSection), "jp") << row.name;
  }
  EXPECT_EQ(processLog.mode, kLogAppend) << "a new log mode waits for the next start";
}

// The start-up hands the log the mode and bound of the file once, as it opens
// it: a mode chosen in the dialog meanwhile counts from the next start.
TEST_F(DetailDialog, TheLogKeepsTheModeAndBoundItOpenedWith) {
  writeFile(logFile_, "old\r\n");
  startProgram("[set]\r\nport=0\r\nlog=2\r\nlogmax=1\r\n");
  EXPECT_EQ(processLog.mode, 2);
  EXPECT_EQ(processLog.maxBytes, 1024LL * 1024);
  runWith([](HWND dialog) { SendDlgItemMessageA(dialog, IDC_LOG_MODE, CB_SETCURSEL, 0, 0); }, IDOK);
  EXPECT_EQ(settingValue("set", "log"), "0");
  writeLog("still logged\r\n");
  std::string log = closeLogAndRead();
  EXPECT_EQ(log.find("old"), std::string::npos) << "mode 2 emptied the log: " << log;
  EXPECT_NE(log.find("still logged\r\n"), std::string::npos) << log;
}

TEST_F(DetailDialog, CancelLeavesEverythingAsItWas) {
  startProgram();
  std::strcpy(relayOptions.mapToLocalPath, "C:\\maps\\mapjp.ini");
  std::strcpy(relayOptions.mapToLocalSection, "Map");
  const RelayOptions before = relayOptions;
  struct Row {
    const char* name;
    void (*end)(HWND dialog);
  };
  static const Row rows[] = {
      {"ｷｬﾝｾﾙ", [](HWND dialog) { postClick(dialog, IDCANCEL); }},
      {"close box", [](HWND dialog) { PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }},
      {"Esc key",
       [](HWND dialog) {
         HWND focus = GetDlgItem(dialog, IDC_MAP_TO_LOCAL_SECTION);
         SetFocus(focus);
         PostMessageA(focus, WM_KEYDOWN, VK_ESCAPE, 0);
       }},
  };
  for (const Row& row : rows) {
    ModalScript script;
    script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
      SendDlgItemMessageA(dialog, IDC_MUTUAL_CONNECTION, BM_SETCHECK, BST_UNCHECKED, 0);
      SendDlgItemMessageA(dialog, IDC_ACONAVI, BM_SETCHECK, BST_UNCHECKED, 0);
      SendDlgItemMessageA(dialog, IDC_LOG_MODE, CB_SETCURSEL, 0, 0);
      setText(dialog, IDC_MAP_TO_LOCAL_PATH, "C:\\other.ini");
      setText(dialog, IDC_MAP_TO_LOCAL_SECTION, "Other");
      row.end(dialog);
    });
    ASSERT_TRUE(runDetailDialog(script)) << row.name << ": " << script.pending();
    EXPECT_EQ(settingValue("set", "log"), "(none)") << row.name;
    EXPECT_EQ(relayOptions.mutualConnection, before.mutualConnection) << row.name;
    EXPECT_EQ(relayOptions.kindEnabled[KindAcoNavi], before.kindEnabled[KindAcoNavi]) << row.name;
    EXPECT_STREQ(relayOptions.mapToLocalPath, before.mapToLocalPath) << row.name;
    EXPECT_STREQ(relayOptions.mapToLocalSection, before.mapToLocalSection) << row.name;
  }
}

TEST_F(DetailDialog, RelativePathsAreTakenBesideTheSettingsFile) {
  startProgram();
  const std::string directory = dir_.root() + "\\";
  struct Row {
    const char* name;
    std::string typed;
    std::string used;
  };
  const Row rows[] = {
      {"relative", "tables\\a.ini", directory + "tables\\a.ini"},
      {"empty: no table", "", ""},
      {"with a drive", "D:\\t\\a.ini", "D:\\t\\a.ini"},
      {"rooted", "\\t\\a.ini", "\\t\\a.ini"},
  };
  for (const Row& row : rows) {
    runWith(
        [&](HWND dialog) {
          setText(dialog, IDC_MAP_TO_LOCAL_PATH, row.typed);
          setText(dialog, IDC_LOCAL_TO_MAP_PATH, row.typed);
        },
        IDOK);
    EXPECT_EQ(std::string(relayOptions.mapToLocalPath), row.used) << row.name;
    EXPECT_EQ(std::string(relayOptions.localToMapPath), row.used) << row.name;
    runWith(
        [&](HWND dialog) {
          EXPECT_EQ(itemText(dialog, IDC_MAP_TO_LOCAL_PATH), row.used)
              << row.name << ": shown at the next opening";
        },
        IDCANCEL);
  }
}

TEST_F(DetailDialog, DroppedFilesSetThePathFieldOnlyForAFile) {
  startProgram();
  for (const char* name : {"a.ini", "b.ini", "c.ini"}) writeFile(path(name), "[x]\r\n");
  CreateDirectoryA(path("folder").c_str(), nullptr);
  struct Row {
    const char* name;
    std::vector<std::string> files;
    std::string shown;
  };
  const Row rows[] = {
      {"three files: the first", {path("a.ini"), path("b.ini"), path("c.ini")}, path("a.ini")},
      {"a folder", {path("folder")}, "C:\\before.ini"},
      {"a name that does not exist", {path("missing.ini")}, "C:\\before.ini"},
  };
  for (int field : {IDC_MAP_TO_LOCAL_PATH, IDC_LOCAL_TO_MAP_PATH}) {
    char* stored =
        field == IDC_MAP_TO_LOCAL_PATH ? relayOptions.mapToLocalPath : relayOptions.localToMapPath;
    std::strcpy(stored, "C:\\before.ini");
    runWith(
        [&](HWND dialog) {
          HWND edit = GetDlgItem(dialog, field);
          EXPECT_TRUE(GetWindowLongPtrA(edit, GWL_EXSTYLE) & WS_EX_ACCEPTFILES) << field;
          EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(edit, GWLP_WNDPROC)),
                    dropEditProc)
              << field;
          for (const Row& row : rows) {
            setText(dialog, field, "C:\\before.ini");
            SendMessageA(edit, WM_DROPFILES, reinterpret_cast<WPARAM>(makeFileDrop(row.files)), 0);
            EXPECT_EQ(windowText(edit), row.shown) << row.name << " on " << field;
            EXPECT_STREQ(stored, "C:\\before.ini") << row.name << ": a drop changes only the field";
          }
          // What OK then takes.
          SendMessageA(edit, WM_DROPFILES, reinterpret_cast<WPARAM>(makeFileDrop({path("b.ini")})),
                       0);
        },
        IDOK);
    EXPECT_EQ(std::string(stored), path("b.ini")) << field << ": taken at OK";
  }
}

TEST_F(DetailDialog, FileDialogsAreAskedForTheirTitlesFiltersAndFlags) {
  char field[kMapPathSize] = "C:\\maps\\mapjp.ini";
  HWND owner = reinterpret_cast<HWND>(0x1234);
  struct Row {
    const char* name;
    bool save;
    DWORD filterIndex;
    const char* title;
    DWORD flags;
  };
  static const Row rows[] = {
      {"open", false, 1, "ファイル名の取得",
       OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY},
      {"save", true, 2, "ファイル作成", OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY},
  };
  static const char filter[] = "全て(*.*)\0*.*\0設定ファイル(*.ini)\0*.ini\0";
  for (const Row& row : rows) {
    OPENFILENAMEA record;
    std::memset(&record, 0x5A, sizeof record);
    fillFileDialogRecord(record, owner, field, row.save);
    EXPECT_EQ(record.lStructSize, static_cast<DWORD>(OPENFILENAME_SIZE_VERSION_400A)) << row.name;
    EXPECT_EQ(record.hwndOwner, owner) << row.name;
    EXPECT_EQ(std::string(record.lpstrFilter, sizeof filter), std::string(filter, sizeof filter))
        << row.name;
    EXPECT_EQ(record.nFilterIndex, row.filterIndex) << row.name;
    EXPECT_EQ(record.lpstrFile, field) << row.name << ": the path field itself";
    EXPECT_EQ(record.nMaxFile, 256u) << row.name;
    EXPECT_STREQ(record.lpstrTitle, row.title) << row.name;
    EXPECT_EQ(record.Flags, row.flags) << row.name;
    EXPECT_STREQ(record.lpstrDefExt, "ini") << row.name;
    EXPECT_EQ(record.lpstrCustomFilter, nullptr) << row.name;
    EXPECT_EQ(record.lpstrInitialDir, nullptr) << row.name;
    EXPECT_EQ(record.lpfnHook, nullptr) << row.name;
  }
}

TEST_F(DetailDialog, BrowsingStoresTheChosenFileAtOnceEvenWhenCancelled) {
  startProgram();
  writeFile(path("old.ini"), "");
  writeFile(path("chosen.ini"), "");
  std::strcpy(relayOptions.mapToLocalPath, path("old.ini").c_str());
  std::strcpy(relayOptions.localToMapPath, path("old.ini").c_str());
  ModalScript script;
  // "..." of 1013, a file chosen; then "..." of 1015, the file dialog cancelled.
  script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
    SendDlgItemMessageA(dialog, IDC_RAGPOS, BM_SETCHECK, BST_UNCHECKED, 0);
    setText(dialog, IDC_MAP_TO_LOCAL_PATH, "typed, not confirmed");
    postClick(dialog, IDC_MAP_TO_LOCAL_BROWSE);
  });
  script.onWindow(u8"ファイル名の取得", [&](HWND box) {
    typeFileName(box, path("chosen.ini"));
    PostMessageA(box, WM_COMMAND, IDOK, 0);
  });
  script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
    EXPECT_EQ(itemText(dialog, IDC_MAP_TO_LOCAL_PATH), path("chosen.ini"));
    EXPECT_EQ(std::string(relayOptions.mapToLocalPath), path("chosen.ini")) << "stored at once";
    setText(dialog, IDC_LOCAL_TO_MAP_PATH, "typed, not confirmed");
    postClick(dialog, IDC_LOCAL_TO_MAP_BROWSE);
  });
  script.onWindow(u8"ファイル名の取得",
                  [](HWND box) { PostMessageA(box, WM_COMMAND, IDCANCEL, 0); });
  script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
    EXPECT_EQ(itemText(dialog, IDC_LOCAL_TO_MAP_PATH), path("old.ini"))
        << "the field shows the stored path again";
    postClick(dialog, IDCANCEL);
  });
  ASSERT_TRUE(runDetailDialog(script)) << script.pending();
  EXPECT_EQ(std::string(relayOptions.mapToLocalPath), path("chosen.ini"))
      << "the chosen file stays after cancel";
  EXPECT_EQ(std::string(relayOptions.localToMapPath), path("old.ini"));
  EXPECT_EQ(relayOptions.kindEnabled[KindRagPos], 1) << "the boxes are not applied";
}

TEST_F(DetailDialog, GenerationWritesTheInvertedTableAndShowsIt) {
  startProgram();
  writeFile(path("mapjp.ini"), "[Map]\r\nprontera=プロンテラ\r\n;note\r\ngeffen=ゲフェン");
  std::strcpy(relayOptions.mapToLocalPath, path("mapjp.ini").c_str());
  ModalScript script;
  script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
    setText(dialog, IDC_MAP_TO_LOCAL_PATH, "typed, not the source");
    postClick(dialog, IDC_INVERT_MAP_TABLE);
  });
  script.onWindow(u8"ファイル作成", [&](HWND box) {
    typeFileName(box, path("jpmap"));  // the extension is added
    PostMessageA(box, WM_COMMAND, IDOK, 0);
  });
  script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
    EXPECT_EQ(itemText(dialog, IDC_LOCAL_TO_MAP_PATH), path("jpmap.ini"));
    postClick(dialog, IDCANCEL);
  });
  ASSERT_TRUE(runDetailDialog(script)) << script.pending();
  EXPECT_EQ(visible(readFile(path("jpmap.ini"))),
            visible("[Map]\r\nプロンテラ=prontera\r\nゲフェン=geffen\r\n"));
  EXPECT_EQ(std::string(relayOptions.localToMapPath), path("jpmap.ini"));
}

TEST_F(DetailDialog, GenerationOntoTheSourceAsksToReplaceThenFails) {
  startProgram();
  const std::string source = path("mapjp.ini");
  writeFile(source, "prontera=プロンテラ\r\n");
  std::strcpy(relayOptions.mapToLocalPath, source.c_str());
  std::strcpy(relayOptions.localToMapPath, path("jpmap.ini").c_str());
  std::string prompt, failure;
  ModalScript script;
  script.onWindow(u8"KESTRO - 詳細設定",
                  [](HWND dialog) { postClick(dialog, IDC_INVERT_MAP_TABLE); });
  script.onWindow(u8"ファイル作成", [&](HWND box) {
    typeFileName(box, source);
    PostMessageA(box, WM_COMMAND, IDOK, 0);
  });
  script.onWindow(
      u8"ファイル作成",
      [&](HWND box) {
        prompt = messageBoxText(box);
        PostMessageA(box, WM_COMMAND, IDYES, 0);
      },
      [](HWND box) { return GetDlgItem(box, IDYES) != nullptr; });
  script.onWindow(u8"エラー", [&](HWND box) {
    failure = messageBoxText(box);
    PostMessageA(box, WM_COMMAND, IDOK, 0);
  });
  script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
    EXPECT_EQ(itemText(dialog, IDC_LOCAL_TO_MAP_PATH), path("jpmap.ini"))
        << "the field keeps the old path";
    postClick(dialog, IDCANCEL);
  });
  ASSERT_TRUE(runDetailDialog(script)) << script.pending();
  EXPECT_FALSE(prompt.empty()) << "the save dialog asks before replacing";
  EXPECT_EQ(failure, "失敗しました");
  EXPECT_EQ(std::string(relayOptions.localToMapPath), source) << "the chosen name is stored";
  EXPECT_EQ(visible(readFile(source)), visible("prontera=プロンテラ\r\n"));
}
