/*
 * Builds a self-signed EC certificate in memory with OpenSSL and can save it as PEM. The
 * constructor does all the work and reports failure only by leaving both members null, so callers
 * check IsValid before using the pointers. The object owns the certificate and key until its
 * destructor frees them.
 */
#include "tools/mapserver/TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace {

bool AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeds.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

CTestCertificate::CTestCertificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key != nullptr && cert != nullptr;
    if (ok) {
        // Version 2 encodes X.509 v3, which extensions require. Validity starts 3600 seconds back,
        // so a client clock slightly behind still accepts the certificate.
        ok = X509_set_version(cert, 2) == 1 &&
             ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
             X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
             X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600) != nullptr &&
             X509_set_pubkey(cert, key) == 1;
    }
    if (ok) {
        X509_NAME* name = X509_get_subject_name(cert);
        // Using the subject as issuer makes it self-signed. Signing comes last because the
        // signature covers all the fields set before it.
        ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                        0) == 1 &&
             X509_set_issuer_name(cert, name) == 1 &&
             AddExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
             AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
             X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (!ok) {
        X509_free(cert);
        EVP_PKEY_free(key);
        return;
    }
    m_pCert = cert;
    m_pKey = key;
}

CTestCertificate::~CTestCertificate() {
    X509_free(m_pCert);
    EVP_PKEY_free(m_pKey);
}

bool CTestCertificate::WriteCertificatePem(const std::string& path) const {
    if (m_pCert == nullptr) {
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool ok = PEM_write_X509(file, m_pCert) == 1;
    // fclose runs first, so the file is closed even after a failed write, and an error while
    // flushing also returns false.
    return std::fclose(file) == 0 && ok;
}
