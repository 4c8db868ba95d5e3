// The foundations' own texts (Shift-JIS once compiled).
#pragma once

inline constexpr char kErrorCaption[] = "Error";
inline constexpr char kLogOpenFailedText[] = "logファイルが開けませんでした。";

// Control texts of writeLog.
inline constexpr char kLogBegin[] = "#LB";
inline constexpr char kLogEnd[] = "#LE";
