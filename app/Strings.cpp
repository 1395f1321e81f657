/*
 * Maps numbers to the program's fixed texts through one hash table that is filled once and then
 * only read. Window titles, messages, request header presets and tooltips share a single range of
 * numbers, so a new entry needs a number that nothing else uses. The two header presets come from
 * constants of the engine's settings header, so a change there shows up here without an edit; the
 * other texts are written out in place.
 */
#include "app/Strings.h"

#include <QHash>

#include "engine/JobSettings.h"

// Callers get a QString by value. It shares its data with the table until one side is modified, so
// the call is cheap and a caller that edits its text leaves the table intact.
QString LoadString(int id) {
    // Built on the first call, and C++ guarantees that this happens once even if several threads
    // arrive together. Being const, it can afterwards be read from any thread without a lock. If a
    // number were listed twice, the later entry would silently replace the earlier one, with no
    // error from the compiler. Equal texts under different numbers are fine: 1047 and 1050 carry
    // the same sentence for two entries.
    static const QHash<int, QString> table = {
        {IDS_ABOUTBOX, QStringLiteral("&About ..")},
        {IDS_SOCKETS_FAILED, QStringLiteral("Windows sockets initialization failed.")},
        {IDS_APP_TITLE, QStringLiteral("Map vesker")},
        {IDS_HEADERS_IE4, QString::fromLatin1(HEADERS_IE4)},
        {IDS_HEADERS_NS4, QString::fromLatin1(HEADERS_NS4)},
        {2, QStringLiteral("Exits the application")},
        {3, QStringLiteral("Save settings to a file")},
        {4, QStringLiteral("Load settings from a file")},
        {1001, QStringLiteral("URL of the script displaying the map - may contain {..} variables")},
        {1002, QStringLiteral("Start the download process.")},
        // The platform's directory separator: paths here end with "/".
        {1003, QStringLiteral("Path where the files will be saved (end with \"/\")")},
        {1004, QStringLiteral("Attempt to abort downloading process")},
        {1005, QStringLiteral("Save changes made to the selected field")},
        {1006, QStringLiteral("Insert a new field at the end of the list")},
        {1008, QStringLiteral("Lower range of {x} variable")},
        {1009, QStringLiteral("Upper range of {x} variable")},
        {1010, QStringLiteral("Lower range of {y} variable")},
        {1011, QStringLiteral("Upper range of {y} variable")},
        {1013, QStringLiteral("Download progress indicators for each thread")},
        {1014, QStringLiteral("{x} variable will be increased by this number every round")},
        {1015, QStringLiteral("{y} variable will be increased by this number every round")},
        {1025, QStringLiteral("Use to edit the name of the selected form fields")},
        {1026, QStringLiteral("Use to edit the value of the selected form field")},
        {1027, QStringLiteral("The list of form fields (for GET & POST methods)")},
        {1028, QStringLiteral("GET request with no form")},
        {1029, QStringLiteral("Use a GET method to submit form fields")},
        {1030, QStringLiteral("Use a POST method to submit form fields")},
        {1031, QStringLiteral("Delete the selected form field from the list")},
        {1034, QStringLiteral("A dialog with more settings")},
        {1042, QStringLiteral("A filename with extension to save file to (should contain {tilex}, {tiley} )")},
        {1043, QStringLiteral("A string identifying the link or image - a part of it's URL")},
        {1044, QStringLiteral("Timeout for connectiong to the server")},
        {1045, QStringLiteral("Extra headers to add to the request (may identify the browser, etc.)")},
        {1046, QStringLiteral("Download a link or image in the page rather then the actual page")},
        {1047, QStringLiteral("Number of threads used to download several files at a time.")},
        {1048, QStringLiteral("No. of retries when connecting to the server")},
        {1049, QStringLiteral("Timeout for receiving data")},
        {1050, QStringLiteral("Number of threads used to download several files at a time.")},
        {1051, QStringLiteral("Timeout for sending data")},
        {1052, QStringLiteral("{x} and {y} variables will be padded with zeroes to this length")},
        {1053, QStringLiteral("{tilex} and {tiley} variables will be padded with zeroes to this length")},
        {1054, QStringLiteral("Do not download already downloaded tiles again.")},
        {1055, QStringLiteral("Display help tips (the yellow boxes like this one)")},
        {1056, QStringLiteral("Set the headers to simulate MS Internet Explorer 4.0")},
        {1057, QStringLiteral("Set the headers to simulate Netscape Navigator 4.5")},
        {1060, QStringLiteral("Proxy server address (host:port)")},
        {1061, QStringLiteral("Use a HTTP proxy server")},
        {1064, QStringLiteral("Download tiles in random order")},
        {1065, QStringLiteral("Requests per second for all threads together (0 = no limit)")},
        {1066, QStringLiteral("When the server answers 429 or 503 with Retry-After, wait that long (at most 10 minutes) and try again")},
        {1067, QStringLiteral("A failed tile stays red and the others are still downloaded; a summary follows at the end")},
        {1068, QStringLiteral("Treat an HTML page or an empty answer as an error instead of saving it as a tile")},
    };
    // An unknown number is no error: value() returns a default-constructed QString.
    // LoadString(1007), for instance, finds no entry between 1006 and 1008 and gives an empty
    // text, so a mistyped number shows up only as a blank tooltip or title.
    return table.value(id);
}
