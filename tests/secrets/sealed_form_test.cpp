// The sealed form of "certinfo.dat" at a low cost: its bytes against the
// reference built from the layout alone and a pinned vector, every byte
// changed in turn, and the run's key holder.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "pwd/kdf.h"
#include "pwd/local_protection.h"
#include "secrets/certinfo_forms.h"
#include "std/error.h"
#include "support/sealed_reference.h"

namespace {

using ZRPAR::Binary;

const std::string kPassword = "p\xC3\xA4ssword";
const std::string kPlain = "a serialised secrets tree";

ZRCMPWD::KdfParams LowCost() {
    ZRCMPWD::KdfParams kdf{1, 64, 1, {}};
    for (size_t i = 0; i < kdf.salt.size(); ++i) kdf.salt[i] = static_cast<std::uint8_t>(i);
    return kdf;
}

std::array<std::uint8_t, 12> Nonce() {
    std::array<std::uint8_t, 12> nonce{};
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    return nonce;
}

Binary Bytes(const std::string& s) { return Binary(s.begin(), s.end()); }

Binary Seal(const std::string& password = kPassword) {
    return ZRBK::SealSecrets(Bytes(kPlain), ZRCMPWD::MasterKey(password, LowCost()), LowCost(), Nonce());
}

enum class Outcome { kOpened, kInvalidPassword, kDamaged };

// Opens `file` as a restore does: header, then a key for its parameters.
Outcome Open(const Binary& file, const std::string& password, std::string* plain = nullptr) {
    try {
        const ZRBK::SealedHeader header = ZRBK::ReadSealedHeader(file, "certinfo.dat");
        const ZRSTD::SecureBytes opened =
            ZRBK::OpenSealedSecrets(file, header, ZRCMPWD::MasterKey(password, header.kdf), "certinfo.dat");
        if (plain) plain->assign(opened.begin(), opened.end());
        return Outcome::kOpened;
    } catch (const ZRSTD::Error& e) {
        if (e.Loc() && e.Loc()->module == "ZRBCKP" && e.Loc()->code == 1) return Outcome::kInvalidPassword;
        EXPECT_EQ(e.Code(), ZRSTD::kErrorGeneral) << ZRSTD::MakeUpFullErrorDescription(e);
        // "The file 'certinfo.dat' is damaged: ...", or its cost is out of bounds.
        EXPECT_NE(std::string(e.what()).find("file 'certinfo.dat'"), std::string::npos) << e.what();
        return Outcome::kDamaged;
    }
}

TEST(SealedForm, MatchesItsLayoutAndAPinnedVector) {
    const Binary sealed = Seal();
    const ZRCMPWD::KdfParams low = LowCost();
    EXPECT_EQ(sealed, zrtest::ReferenceSeal(kPassword, low.timeCost, low.memoryKib, low.lanes, low.salt, Nonce(),
                                            Bytes(kPlain)));
    EXPECT_EQ(zrtest::ReferenceOpen(kPassword, sealed), Bytes(kPlain));
    EXPECT_EQ(ZRCMPWD::Hex(sealed),
              "5A524349" "01010100" "01000000" "40000000" "01000000"  // magic, version, algorithms, cost
              "000102030405060708090A0B0C0D0E0F"                   // salt
              "A0A1A2A3A4A5A6A7A8A9AAAB"                           // nonce
              "D0B1299434E73B6C783985B0D0816A8D"                   // password check
              "5D4DA6A6CE4C81B9973D6932D40866379988EE2D39C1486C3A" // body
              "174323604362313BFCD6AFA0EB4884AD");                 // tag
    std::string plain;
    EXPECT_EQ(Open(sealed, kPassword, &plain), Outcome::kOpened);
    EXPECT_EQ(plain, kPlain);
    EXPECT_EQ(Open(sealed, "passw\xC3\xB6rd"), Outcome::kInvalidPassword);

    const ZRBK::SealedHeader header = ZRBK::ReadSealedHeader(sealed, "certinfo.dat");
    EXPECT_EQ(header.kdf, LowCost());
    EXPECT_EQ(header.nonce, Nonce());
}

// Every byte changed in turn: a byte that changes the key (salt, cost) or
// the check reads as a wrong password, any other as a damaged file; none opens.
TEST(SealedForm, EveryChangedByteIsRefused) {
    const Binary sealed = Seal();
    for (size_t i = 0; i < sealed.size(); ++i) {
        SCOPED_TRACE("byte " + std::to_string(i));
        Binary changed = sealed;
        changed[i] ^= 0x80;
        const Outcome outcome = Open(changed, kPassword);
        const bool keyOrCheck = (i >= 20 && i < 36) || (i >= 48 && i < 64);
        const bool cost = i >= 8 && i < 20;  // a wrong password while within bounds, else damaged
        if (keyOrCheck) EXPECT_EQ(outcome, Outcome::kInvalidPassword);
        else if (cost) EXPECT_NE(outcome, Outcome::kOpened);
        else EXPECT_EQ(outcome, Outcome::kDamaged);
    }
    for (size_t size : {size_t{0}, size_t{3}, size_t{63}, size_t{79}, sealed.size() - 1}) {
        SCOPED_TRACE("cut to " + std::to_string(size));
        EXPECT_EQ(Open(Binary(sealed.begin(), sealed.begin() + static_cast<long>(size)), kPassword), Outcome::kDamaged);
    }
    Binary longer = sealed;
    longer.push_back(0);
    EXPECT_EQ(Open(longer, kPassword), Outcome::kDamaged);
}

// A file may name a cost of at most twice our passes, our own memory and
// four lanes: a crafted one costs a check no more than about twice a real
// one. What earlier versions wrote stays within.
TEST(SealedForm, CostFromAFileIsBoundedBeforeAnyWork) {
    struct Case {
        std::uint32_t passes, memoryKib, lanes;
        bool accepted;
    } cases[] = {
        {3, 256 * 1024, 1, true},   // every backup of this version
        {3, 128 * 1024, 1, true},   // an earlier version's
        {6, 256 * 1024, 4, true},   // the most a file may ask
        {7, 256 * 1024, 1, false},
        {3, 256 * 1024 + 1, 1, false},
        {3, 256 * 1024, 5, false},
        {16, 1024 * 1024, 8, false},  // the most an earlier version accepted
        {3, 1u << 30, 1, false},      // 1 TiB
        {0, 256 * 1024, 1, false},
        {3, 256 * 1024, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.passes) + " passes, " + std::to_string(c.memoryKib) + " KiB, " +
                     std::to_string(c.lanes) + " lanes");
        Binary sealed = Seal();
        for (auto [at, value] : {std::pair{8, c.passes}, {12, c.memoryKib}, {16, c.lanes}})
            for (int i = 0; i < 4; ++i) sealed[static_cast<size_t>(at + i)] = static_cast<std::uint8_t>(value >> (8 * i));
        try {
            const ZRBK::SealedHeader header = ZRBK::ReadSealedHeader(sealed, "certinfo.dat");
            EXPECT_TRUE(c.accepted);
            EXPECT_EQ(header.kdf.timeCost, c.passes);
        } catch (const ZRSTD::Error& e) {
            EXPECT_FALSE(c.accepted) << e.what();
            EXPECT_NE(std::string(e.what()).find("out of bounds"), std::string::npos) << e.what();
        }
    }
}

TEST(RunKeys, DerivesEachPasswordAndParameterSetOnce) {
    ZRCMPWD::RunKeys keys;
    const ZRCMPWD::KdfParams& fresh = keys.NewParams();
    EXPECT_EQ(&keys.NewParams(), &fresh);
    EXPECT_EQ(keys.Derivations(), 0u);

    const ZRCMPWD::KdfParams low = LowCost();
    const ZRCMPWD::MasterKey& first = keys.Get(kPassword, low);
    EXPECT_EQ(&keys.Get(kPassword, low), &first);
    EXPECT_EQ(keys.Derivations(), 1u);
    EXPECT_EQ(first.Derive("a label"), ZRCMPWD::MasterKey(kPassword, low).Derive("a label"));

    ZRCMPWD::KdfParams otherSalt = low;
    otherSalt.salt[0] ^= 1;
    EXPECT_NE(keys.Get(kPassword, otherSalt).Derive("a label"), first.Derive("a label"));
    EXPECT_NE(keys.Get(kPassword + "x", low).Derive("a label"), first.Derive("a label"));
    EXPECT_EQ(keys.Derivations(), 3u);
}

}  // namespace
