// What the wizard remembers per user between runs: the last folders, the
// time-stamp option and the cloud storage's values. They live in the user's
// settings under the organisation "OrvantaWorks", application "Components",
// group "34/1093/1.0.0.0/Backup2" (on Linux ~/.config/OrvantaWorks/Components.conf).
// Cloud secrets are kept only in their locally protected forms.
#pragma once

#include <QString>

#include <memory>
#include <string>
#include <string_view>

#include "std/secure.h"

class QSettings;

namespace ZRWIZ {

// Value names.
inline constexpr const char* kValueBkpDir = "BkpDir";
inline constexpr const char* kValueBkpLinuxDir = "BkpLinuxDir";
inline constexpr const char* kValueBkpUseTs = "BkpUseTs";
inline constexpr const char* kValueRstDir = "RstDir";
inline constexpr const char* kValueRstLinuxDir = "RstLinuxDir";
inline constexpr const char* kValueS3Name = "BkpS3Name";
inline constexpr const char* kValueS3Path = "BkpS3Path";
inline constexpr const char* kValueS3Login = "BkpS3Login";
inline constexpr const char* kValueS3Key = "BkpS3Key";
inline constexpr const char* kValueS3StorKey = "BkpS3StorKey";
inline constexpr const char* kValueS3ResName = "BkpS3ResName";
inline constexpr const char* kValueS3ResGroup = "BkpS3ResGroup";
inline constexpr const char* kValueS3AppId = "BkpS3AppID";

class CWizardSettings {
public:
    // An empty file name opens the current user's settings; otherwise the
    // given file (tests keep their settings private that way).
    explicit CWizardSettings(const QString& fileName);
    ~CWizardSettings();
    CWizardSettings(const CWizardSettings&) = delete;
    CWizardSettings& operator=(const CWizardSettings&) = delete;

    // A missing value reads as empty (or 0).
    QString ReadString(const char* name) const;
    int ReadNumber(const char* name) const;
    void WriteString(const char* name, const QString& value);
    void WriteNumber(const char* name, int value);
    // Puts what was written on disk; raises the system error when that failed.
    void Flush();

    // "UseOnlineHelp" of the suite's components ("34"): help from the maker's site.
    bool UseOnlineHelp() const;

private:
    std::unique_ptr<QSettings> m_settings;
};

// A secret typed into the window as a string that wipes itself.
ZRSTD::SecureString SecureFromText(const QString& text);

// The protected forms: upper-case hexadecimal text of the secret's UTF-8
// bytes sealed by the suite's local data protection.
std::string ProtectSecretHex(const ZRSTD::SecureString& secret);
// Opens such a text; damaged data raises the suite's error.
ZRSTD::SecureString UnprotectSecretHex(std::string_view hexText);

}  // namespace ZRWIZ
