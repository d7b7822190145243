#include "wizard/wizard_settings.h"

#include <QByteArray>
#include <QFile>
#include <QSettings>

#include <cerrno>

#include "pwd/local_protection.h"
#include "std/error.h"

namespace ZRWIZ {
namespace {
constexpr const char* kBackupGroup = "34/1093/1.0.0.0/Backup2";
constexpr const char* kUseOnlineHelp = "34/UseOnlineHelp";
}  // namespace

CWizardSettings::CWizardSettings(const QString& fileName)
    : m_settings(fileName.isEmpty()
                     ? std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "OrvantaWorks", "Components")
                     : std::make_unique<QSettings>(fileName, QSettings::IniFormat)) {}

CWizardSettings::~CWizardSettings() = default;

QString CWizardSettings::ReadString(const char* name) const {
    return m_settings->value(QString(kBackupGroup) + "/" + name).toString();
}

int CWizardSettings::ReadNumber(const char* name) const {
    return m_settings->value(QString(kBackupGroup) + "/" + name, 0).toInt();
}

void CWizardSettings::WriteString(const char* name, const QString& value) {
    m_settings->setValue(QString(kBackupGroup) + "/" + name, value);
}

void CWizardSettings::WriteNumber(const char* name, int value) {
    m_settings->setValue(QString(kBackupGroup) + "/" + name, value);
}

void CWizardSettings::Flush() {
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError)
        ZRSTD::ThrowSystemError(m_settings->status() == QSettings::AccessError ? EACCES : EINVAL,
                                m_settings->fileName().toStdString());
    // The user's own settings, like a registry hive of the user: for the user only.
    QFile::setPermissions(m_settings->fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool CWizardSettings::UseOnlineHelp() const { return m_settings->value(kUseOnlineHelp, 0).toInt() != 0; }

ZRSTD::SecureString SecureFromText(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    ZRSTD::SecureString secret(utf8.constData(), static_cast<size_t>(utf8.size()));
    utf8.fill('\0');
    return secret;
}

std::string ProtectSecretHex(const ZRSTD::SecureString& secret) {
    ZRCMPWD::Bytes sealed = ZRCMPWD::ProtectDataLocally(
        std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
    return ZRCMPWD::Hex(sealed);
}

ZRSTD::SecureString UnprotectSecretHex(std::string_view hexText) {
    ZRCMPWD::Bytes sealed;
    if (!ZRCMPWD::Unhex(hexText, sealed)) ZRSTD::ThrowGeneral("A saved secret is not hexadecimal text.");
    ZRCMPWD::Bytes plain = ZRCMPWD::UnprotectData(sealed);
    ZRSTD::SecureString secret(reinterpret_cast<const char*>(plain.data()), plain.size());
    ZRCMPWD::Free(plain);
    return secret;
}

}  // namespace ZRWIZ
