/*
 * Pours the entries of several archives into one CPmtilesArchive, with one CPmtilesReader open at
 * a time. The inputs are checked for presence and repetition before the output is begun, so those
 * mistakes cost no copying. Once Begin has succeeded, each failure discards the archive before
 * returning.
 */
#include "output/PmtilesMerge.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "output/MbtilesFormat.h"
#include "output/PmtilesArchive.h"
#include "output/PmtilesReader.h"

bool MergePmtiles(const std::string& out, const std::vector<std::string>& inputs,
                  std::string& error, MbtilesMergeResult* result) {
    if (inputs.empty()) {
        error = "No PMTiles archive to merge";
        return false;
    }
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link at this name counts as
    // existing.
    if (::lstat(out.c_str(), &st) == 0) {
        error = out + " exists already; the merge writes a new archive";
        return false;
    }
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string& input : inputs) {
        if (::stat(input.c_str(), &st) != 0) {
            error = "There is no PMTiles archive " + input;
            return false;
        }
        // Device and inode identify the file itself, so a second path, a hard link or a symbolic
        // link to the same input is caught too.
        if (!seen.insert({st.st_dev, st.st_ino}).second) {
            error = input + " is named twice";
            return false;
        }
    }
    CPmtilesArchive archive;
    if (!archive.Begin(out, error)) {
        return false;
    }
    // The last tile at a place stays, so the inputs go in from the last to the first.
    std::uint64_t offered = 0;
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
        CPmtilesReader reader;
        if (!reader.Open(*it, error)) {
            archive.Discard();
            return false;
        }
        if (!archive.AddAll(reader, offered, error)) {
            error = *it + ": " + error;
            archive.Discard();
            return false;
        }
    }
    if (!archive.Finish(TilesetNameOf(out), {}, error)) {
        archive.Discard();
        return false;
    }
    if (result != nullptr) {
        result->m_nTiles = archive.Addressed();
        // With 18 tiles offered and 15 places addressed, 3 were duplicates.
        result->m_nDuplicates = offered - archive.Addressed();
        result->m_nNoImages = 0;
    }
    return true;
}
