#pragma once
// The start check of a job's file names. Every tile's file must stay inside the target
// directory, and no two tiles of a plan may share a file name: with skip-existing on, the
// second of them would be taken for done and never fetched, and without it one tile would
// silently overwrite the other.

#include <string>
#include <string_view>

struct JobSettings;
class CTilePlan;
class CJobBlocks;

// Whether `name`, relative to the target directory, names a file inside it: not empty, not
// absolute, no ".." folder, and not ending with "/".
bool IsNameBeneath(std::string_view name);

// The first folder or file name of `name` ("/"-separated) that begins with "." (a hidden one;
// "." alone is not), or "" when there is none.
std::string_view HiddenPart(std::string_view name);

// The hidden folder of the home directory `home` (such as ~/.config) that the folders of the
// target `path` lie in, or "" when they lie in none. Links are resolved as far as they exist.
std::string HiddenHomeFolder(const std::string& path, const std::string& home);

// The text of the target path after its last "/": the start of every relative file name, since
// file names are appended to the path as they are.
std::string_view NamePrefix(const std::string& path);

// Expands the file mask for every tile of the sized `plan` and returns "" when every name is
// inside the target directory, none of its parts hidden, and unique, else the message that refuses
// the start. A mask whose names change with {time} is not checked for clashes (no two tiles share a
// time stamp).
std::string CheckFileNames(const JobSettings& settings, const CTilePlan& plan);

// The same across the blocks of a job (zoom levels, pieces of 512 x 512, both sides of the
// antimeridian), without listing its names: each block's own names are checked as it starts,
// so this looks for the two ways that blocks share names. Tiles at one place of two zoom
// levels (a mask without {z}), and tiles at one place of two blocks ({tilex} and {tiley},
// which start again in every block). Only a clash found between two real tiles of the job
// refuses it.
std::string CheckJobNames(const JobSettings& settings, const CJobBlocks& blocks);
