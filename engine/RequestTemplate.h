#pragma once
// One HTTP request of the job and where its answer goes.

#include <cstdint>
#include <string>

#include "html/FormFields.h"

class CRequestTemplate {
public:
    // Splits the URL into server, object (path with query, beginning with "/") and port.
    // False when it cannot be split. The scheme is kept too: https speaks TLS.
    bool ParseUrl(const std::string& url);
    void SetOptions(std::int32_t method, const std::string& headers, const std::string& filemask,
                    const std::string& path);
    void SetMethod(std::int32_t method) { m_nMethod = method; }
    // Every member except the form fields.
    void CopyFrom(const CRequestTemplate& other);

    std::string m_strServer;
    std::string m_strObject;
    std::string m_strHeaders;
    std::string m_strPath;
    std::string m_strFilemask;
    std::uint16_t m_nPort = 0;
    std::int32_t m_nMethod = 0;
    bool m_bLinkMode = false;
    FormFieldList m_fields;
    std::string m_strScheme;  // lower-case scheme of the URL, e.g. "http" or "https"
    // A re-check of a stored tile: the validators the request is conditional on (both empty:
    // an unconditional request). Only header-safe texts are put here.
    std::string m_strIfNoneMatch;
    std::string m_strIfModifiedSince;
    bool IsConditional() const { return !m_strIfNoneMatch.empty() || !m_strIfModifiedSince.empty(); }
};
