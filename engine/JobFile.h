#pragma once
// The job-settings file, all integers 32-bit little-endian.
//
// The plain record: the 25 items of the settings table that have a record item, in item order
// (Method, Url, ... Mintile, Minxy, Skipexist, Tooltips, Random), integers as 4 bytes, texts with
// a length prefix (one byte below 255; 0xFF and 16 bits below 65534; 0xFF FF FF and 32 bits),
// then the count of form fields and each field's name and value. Replace pairs are not kept.
//
// Then, only when a setting of the extension block (Maxrate ... Maxtime in the table) differs
// from its default, one or two blocks, each "VSKX" and a version:
//   version 1: a count, then that many (key text, integer) pairs: every integer setting of the
//     block that is not at its default, in table order. Written, with a count of 0 if need be,
//     whenever a block is written at all.
//   version 2: the length in bytes of what follows in the block, a count, then that many
//     (key text, type byte, value) entries, type 1 an integer and type 2 a text: every text
//     setting of the block that is not at its default.
// Every version from 2 on starts with its length, so that a reader skips a block of a version
// it does not know. A reader that knows only version 1 reads the first block and ignores the
// rest, so it keeps its integer options and never sees a text. Keys a reader does not know, or
// that come with the wrong type, are skipped; of a key given twice the last counts.
//
// Reading the blocks: when the bytes after the form fields are complete blocks from end to
// end (or there are none), every setting of the extension block takes the value given or its
// default. Any other tail (another program's bytes, a cut or damaged block) leaves all of them
// as they were, and the record itself still counts as read.

#include <string>
#include <string_view>

#include "engine/JobSettings.h"

// The record's bytes.
std::string EncodeJobFile(const JobSettings& settings);

// Reads the record into `settings`. Replace pairs are not in the file and stay as they are.
// When the bytes end early, returns false with an error text: the items read before keep
// their new values, the item where the bytes ended and all after it their old ones (the
// form-field list holds the pairs read so far once reading the list has begun). The blocks
// after the record are read as described above; they never make a read fail.
bool DecodeJobFile(std::string_view bytes, JobSettings& settings, std::string& error);

// The same through a file. Writing goes to a temporary file that is renamed over `path`, so
// that a failed save leaves any earlier file intact.
bool WriteJobFile(const std::string& path, const JobSettings& settings, std::string& error);
bool ReadJobFile(const std::string& path, JobSettings& settings, std::string& error);
