#pragma once
// Folders below the target directory, reached without following a symbolic link. Another user
// who can write into the target must not be able to send a tile elsewhere by planting a link
// where a folder of the file mask goes: every folder below the target is resolved from the
// target's descriptor, component by component, never through a link. The target directory
// itself (and the path above it) is the user's choice and may be a link.

#include <string>

// Opens the folder `relative` ("12/3/", components separated by "/", none of them "..") below
// the directory `base` as an O_PATH descriptor, refusing every symbolic link on the way (errno
// ELOOP). With `create`, missing folders are made (mode 0777 less the umask). `openat2`: try
// Linux's openat2 first, which resolves the whole path in one call; kernels without it (and
// `openat2` false) walk the components. -1 with errno on failure.
int OpenFolderBeneath(int base, const std::string& relative, bool create, bool openat2);

// Splits a file name relative to the target directory into its folder ("12/3/", or "" for the
// target itself) and the file's own name.
void SplitFolder(const std::string& relative, std::string& folder, std::string& file);
