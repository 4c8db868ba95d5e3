// The relay core's texts (Shift-JIS once compiled): log lines and the
// listener's message boxes.
#pragma once

inline constexpr char kLogServerStarted[] = "サーバー起動\r\n";
inline constexpr char kLogServerStopped[] = "サーバー終了\r\n";
inline constexpr char kLogListenerCloseFailed[] = "Error:ソケットを破棄できませんでした。\r\n";
inline constexpr char kLogClientConnected[] = "クライアント接続(%s)\r\n";
inline constexpr char kLogClientClosed[] = "クライアント終了(%s)\r\n";
inline constexpr char kLogClientCloseFailed[] = "Error:クライアントソケットを破棄できませんでした。\r\n";
inline constexpr char kLogAcceptFailed[] = "Error:受け入れ失敗。\r\n";
inline constexpr char kLogAcceptSelectFailed[] = "Error:受け入れソケットの非同期設定に失敗。\r\n";
// Our own: a connection from outside the access list, taken and closed.
inline constexpr char kLogClientRefused[] = "クライアント拒否(%s)\r\n";
inline constexpr char kLogReceiveFailed[] = "Error:受信失敗。\r\n";
inline constexpr char kLogSendFailed[] = "Error:送信失敗。\r\n";
// Our own, for the log's mirror alone (the file keeps the lines above): the
// peer's port beside its address, why a client was closed, and whom its
// first report names: family, character, server and map.
inline constexpr char kMirrorClientConnected[] = "クライアント接続(%s:%u)\r\n";
inline constexpr char kMirrorClientClosed[] = "クライアント終了(%s:%u) (%s)\r\n";
inline constexpr char kMirrorClientRefused[] = "クライアント拒否(%s:%u) (refused by allow)\r\n";
inline constexpr char kMirrorClientNamed[] = "クライアント報告(%s:%u) %s: %s (%s) %s\r\n";

inline constexpr char kBoxSocketFailed[] = "ソケット生成に失敗しました。";
inline constexpr char kBoxBindFailed[] = "ローカルアドレスとソケット関連付けに失敗。";
inline constexpr char kBoxListenFailed[] = "ソケットを受動待機モードに設定できませんでした。";
inline constexpr char kBoxSelectFailed[] = "ソケットの非同期設定に失敗しました。";
// A client table the system has no memory for (our own box, worded like the
// listener's).
inline constexpr char kBoxClientLimitTooLarge[] = "最大接続人数が多すぎます。";
// Our own: the one-second timer could not be started; the server does not
// start.
inline constexpr char kBoxTimerFailed[] = "タイマーを開始できませんでした。";
// Our own: an entry of the access list that cannot be read (readAllowList):
// the server does not start, and a reload keeps the list it has.
inline constexpr char kBoxAllowEntryMalformed[] = "allowの指定が正しくありません(%s)";

// The separator that follows every message in the debug copy.
inline constexpr char kDebugSeparator[] = "\r\n---- ---- ----\r\n";
