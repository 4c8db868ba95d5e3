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

// Our own: the home router's port mapping (the setting upnp). The address is
// the one to give the party, "203.0.113.7:5963".
inline constexpr char kLogPortMapped[] = "ルーターのポートを開きました(外部 %s)\r\n";
inline constexpr char kLogPortMappedPermanent[] =
    "ルーターのポートを期限なしで開きました(外部 %s)\r\n";
inline constexpr char kLogPortMapRenewed[] = "ルーターのポートを更新しました(外部 %s)\r\n";
inline constexpr char kLogPortMapRemoved[] = "ルーターのポートを閉じました(外部 %s)\r\n";
inline constexpr char kLogPortMapRemoveFailed[] =
    "Error:ルーターのポートを閉じられませんでした(外部 %s)。\r\n";
inline constexpr char kLogPortMapNoAnswer[] =
    "Error:ルーターが応答しません。ポートは手動で開いてください。\r\n";
inline constexpr char kLogPortMapRouterError[] =
    "Error:ルーターの応答が正しくありません。ポートは手動で開いてください。\r\n";
inline constexpr char kLogPortMapRefused[] =
    "Error:ルーターがポートの開放を断りました(%d)。ポートは手動で開いてください。\r\n";
inline constexpr char kLogPortMapTaken[] =
    "Error:ルーターのポートは他の機器が使っています。\r\n";
inline constexpr char kLogPortMapNoAddress[] = "Error:ルーターに外部アドレスがありません。\r\n";
inline constexpr char kLogPortMapSecondRouter[] =
    "Error:ルーターの外側にもう一台ルーターがあります(外部 %s)。ガイドの『二台目のルーター』を見てください。\r\n";
inline constexpr char kLogPortMapSharedAddress[] =
    "Error:この回線はIPv4アドレスを共有しているため、ポートを開けません。ガイドの『ポートを開けない回線』を見てください。\r\n";
inline constexpr char kLogPortMapLost[] = "Error:ルーターのポートの期限が切れました。\r\n";

// The tray tip's line and the settings dialog's line for the router.
inline constexpr char kTipExternal[] = "外部 %s";
inline constexpr char kTipExternalAsking[] = "外部 確認中";
inline constexpr char kTipExternalNone[] = "外部 なし";
inline constexpr char kRouterLineAsking[] = "ルーターに確認中";
inline constexpr char kRouterLineOff[] = "自動で開かない";
inline constexpr char kRouterLineNoAnswer[] = "ルーターが応答しません";
inline constexpr char kRouterLineError[] = "ルーターの応答が正しくありません";
inline constexpr char kRouterLineRefused[] = "ルーターが断りました";
inline constexpr char kRouterLineTaken[] = "ポートは他の機器が使用中";
inline constexpr char kRouterLineNoAddress[] = "ルーターに外部アドレスがありません";
inline constexpr char kRouterLineSecondRouter[] = "二台目のルーターがあります";
inline constexpr char kRouterLineSharedAddress[] = "IPv4共有の回線で開けません";
inline constexpr char kRouterLineLost[] = "ポートの期限切れ";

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
