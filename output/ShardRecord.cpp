/*
 * Boils a job's settings down to one SHA-256 text, by which files written apart can be recognised
 * as shards of one job. The identity text is hashed first and the shape file's bytes after it;
 * changing that order would make new records disagree with those already written.
 */
#include "output/ShardRecord.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "engine/JobRecord.h"
#include "engine/JobSettings.h"

#ifndef VESK_VERSION
#define VESK_VERSION "1.0.0"
#endif

const char* RecordVersion() {
    return VESK_VERSION;
}

bool JobFingerprint(const JobSettings& settings, std::string& fingerprint, std::string& error) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const std::string identity = JobIdentityText(settings);
    if (!context || !EVP_DigestInit_ex2(context.get(), EVP_sha256(), nullptr) ||
        !EVP_DigestUpdate(context.get(), identity.data(), identity.size())) {
        error = "Cannot compute the job's fingerprint (OpenSSL's SHA-256)";
        return false;
    }
    if (!settings.Shape.empty()) {
        // Shards on other machines may read the shape from another path: its bytes count.
        std::ifstream file(settings.Shape, std::ios::binary);
        if (!file) {
            error = "Cannot read " + settings.Shape + ": " + std::strerror(errno);
            return false;
        }
        char buffer[65536];
        // The last, short read fails but still delivers bytes, so gcount keeps the loop going:
        // 70000 bytes come as 65536, then 4464, then none.
        while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
            EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(file.gcount()));
        }
        if (file.bad()) {
            error = "Cannot read " + settings.Shape;
            return false;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_DigestFinal_ex(context.get(), digest, &length)) {
        error = "Cannot compute the job's fingerprint (OpenSSL's SHA-256)";
        return false;
    }
    static const char hex[] = "0123456789abcdef";
    // Written only once the digest is finished, so a failure leaves the caller's text alone. Each
    // byte gives two digits, high half first: 0xa7 becomes "a7", and 32 bytes make 64 digits.
    fingerprint.assign(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
        fingerprint[2 * i] = hex[digest[i] >> 4];
        fingerprint[2 * i + 1] = hex[digest[i] & 15];
    }
    return true;
}
