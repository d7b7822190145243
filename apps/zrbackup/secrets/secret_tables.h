// Where the server keeps its secrets: the key-pair slots of the protected
// data store, and the certificates in the data root's "cert" folder with
// the private strings that hold their passwords.
#pragma once

#include <array>
#include <string>

namespace ZRBK {

struct KeyPairRow {
    const char* pubSlot;
    const char* prvSlot;
    bool required;  // a server may lack the optional pair; its backup goes on without it
};

inline constexpr std::array<KeyPairRow, 4> kKeyPairs = {{
    {"FOF-GWF-4TQU42O1V6AN31740KA6TPA44R3HR299", "VYL-FTA-3MVQ22R7L1UF02841UX3XTY80O7RB783", true},
    {"EHB-VDD-7DHW98U6Z0SX67584XZ2FUP94N7YE722", "VTM-GMH-1BXY21H3Q8HZ60892BK2WUI36V7LF167", true},
    {"HX-RWM-1QDO65J4V0YR50833JE1MXR23Z3JS107", "SX-SIT-0JWM69V1J3WS21200SD8KGV04O3TH985", true},
    {"NL-WPK-0386-3MSF25B7S1RL67887MT7ZQE85A7QQ267", "JB-OEX-8774-9XHX68G5G4BE59752YP3VEP61R1UN496", false},
}};

struct CertRow {
    const char* passwordString;  // private string holding the certificate's password
    const char* certFile;
    const char* keyFile;
};

inline constexpr std::array<CertRow, 6> kCertRows = {{
    {"X$ZN70361A-N18X-2r51-D5KF-235Q6V5RLT30", "zrserver.cer", "zrserver.prk"},
    {"O$G91YAZZ1-0893-2136-X425-J0I4BK3OX5PH", "zrserver_reserve.cer", "zrserver_reserve.prk"},
    {"E$TY63236Q-W53M-7o59-Y8LL-447M4Z5HVI12", "zrsrvmob.cer", "zrsrvmob.prk"},
    {"G$64Y108MC-Q5O0-35a6-26DP-91T0883921YV", "zrsrvmob2.cer", "zrsrvmob2.prk"},
    {"U$6725G5U9-4329-7mvw-1O52-1108DZX35448", "zrsrvmdm.cer", "zrsrvmdm.prk"},
    {"E$uj4r0qt4-k8u8-376k-6tu3-k558135w5528", "zrsrvmdm2.cer", "zrsrvmdm2.prk"},
}};

// The rows the older secrets file carries: the main key pair, the main
// certificate and the mobile certificate.
inline constexpr const KeyPairRow& kMainKeyPair = kKeyPairs[0];
inline constexpr const CertRow& kMainCert = kCertRows[0];
inline constexpr const CertRow& kMobileCert = kCertRows[2];

// The file in the backup folder, and the signature the older form protects.
inline constexpr const char* kCertInfoFile = "certinfo.dat";
inline constexpr const char16_t* kOldFormSignature = u"ZRBACKUP";

// The folder of the certificate files (under the data root).
std::string CertFolder();

}  // namespace ZRBK
