#pragma once
// The job-settings file: a flat little-endian record of the job's settings and form fields,
// texts with length prefixes (one byte below 255, then 0xFF + 16 bits, then 0xFF FF FF + 32 bits).
// After the form fields, and only when one of the download options (Maxrate, Waitretry,
// Keepgoing, Checktiles) is not 0, an extension block: "VSKX", version 1, a count, then that
// many (key text, 32-bit value) pairs. Readers of the plain record ignore it.

#include <string>
#include <string_view>

#include "engine/JobSettings.h"

// The record's bytes.
std::string EncodeJobFile(const JobSettings& settings);

// Reads the record into `settings`. Replace pairs are not in the file and stay as they are.
// When the bytes end early, returns false with an error text: the items read before keep
// their new values, the item where the bytes ended and all after it their old ones (the
// form-field list holds the pairs read so far once reading the list has begun). A complete
// record without a block sets the download options to 0; a block that is cut or not of a
// known version leaves them as they are and the record still counts as read.
bool DecodeJobFile(std::string_view bytes, JobSettings& settings, std::string& error);

// The same through a file. Writing goes to a temporary file that is renamed over `path`, so
// that a failed save leaves any earlier file intact.
bool WriteJobFile(const std::string& path, const JobSettings& settings, std::string& error);
bool ReadJobFile(const std::string& path, JobSettings& settings, std::string& error);
