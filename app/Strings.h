#pragma once
// The program's string table: texts by number, exactly as the program shows them.

#include <QString>

enum {
    IDS_ABOUTBOX = 101,        // "&About .."
    IDS_SOCKETS_FAILED = 103,  // "Windows sockets initialization failed."
    IDS_APP_TITLE = 57344,     // "Map vesker"
    IDS_HEADERS_IE4 = 57345,
    IDS_HEADERS_NS4 = 57346,
    IDS_HEADERS_VESK = 57347,
};

// The text of string `id`, or an empty string when the table has none. Tooltips are the
// strings numbered like their controls.
QString LoadString(int id);
