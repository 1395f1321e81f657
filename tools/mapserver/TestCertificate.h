#pragma once
// A throw-away self-signed certificate for the loopback TLS listener, made in memory at
// start-up. Only the certificate is ever written out (for clients to trust); the key stays
// in memory.

#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

class CTestCertificate {
public:
    // A P-256 key and a certificate for 127.0.0.1 and localhost, valid for two days.
    CTestCertificate();
    ~CTestCertificate();
    CTestCertificate(const CTestCertificate&) = delete;
    CTestCertificate& operator=(const CTestCertificate&) = delete;

    bool IsValid() const { return m_pCert != nullptr && m_pKey != nullptr; }
    X509* Cert() const { return m_pCert; }
    EVP_PKEY* Key() const { return m_pKey; }
    // Writes the certificate (not the key) as PEM.
    bool WriteCertificatePem(const std::string& path) const;

private:
    X509* m_pCert = nullptr;
    EVP_PKEY* m_pKey = nullptr;
};
