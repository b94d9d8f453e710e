// The node's own keys and everything signed or sealed with them.
//
// Two identities live in files of the base directory, independent of the
// radio board: "identity.key" (the 32-byte Ed25519 seed; signs messages,
// beacons, governance records and relay commands) and
// "encryption_identity.key" (the 32-byte X25519 private key; personal mail is
// sealed for it). Both are created on first use from the secure random
// source, readable and writable by the owner only, never rewritten, loaded
// once per process and then held in memory. Secrets never reach a log line or
// an error text.
//
// Signed bytes (byte-exact across nodes):
//   message hash    = SHA-256(from_user 0x1F area_name 0x1F timestamp 0x1F body)
//   message sig     = Ed25519(hash)                        (hex, 128 digits)
//   presence digest = SHA-256(canonical(payload without psig_ts, psig,
//                     psig_pubkey) + decimal(psig_ts))
// where canonical() is compact JSON with keys sorted by code point at every
// level, only the escapes JSON needs, non-ASCII kept, and floats in their
// shortest round-trip form ("1.0", "1e+16", "1e-05").
//
// Keys of other nodes (the key directory, normally the message store): a
// presence beacon pins its node's author key on first sight and never
// replaces it; a board key may change (reflash), and the change is logged at
// WARNING. Received messages pin and teach keys in the intake alone
// (ledger/take_in.h), inside the store's write transaction; nothing here
// judges a message's author. Keys are known by the node, not by the spelling
// of its id: every function here takes any spelling the node-id codec reads
// and hands the directory the canonical id only; a text that is no node id
// learns, pins and finds nothing. A message's `from_node` itself is never
// rewritten: it is relayed and stored as it came.
//
// Thread-safety: every function may be called from any thread. The keys in
// memory are read-only after creation; their creation, and each read-then-
// store step on the key directory, run under locks of this module (leaf
// locks, taken before the store's own).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/hex.h"
#include "store/models.h"

namespace vesk::crypto {

using Bytes = std::vector<std::uint8_t>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Digest = std::array<std::uint8_t, 32>;

// Makes libsodium ready, once per process; any thread, any number of calls. Every
// user of libsodium in the program calls this before its first libsodium call.
// Throws std::runtime_error when libsodium cannot be made ready: then nothing is
// signed, sealed or drawn from its random source.
void ensure_sodium();

// A fresh message id: the first 8 characters of the text form of a random
// (version 4) UUID, that is 8 lower-case hexadecimal digits from libsodium's
// random source. Throws std::runtime_error when that source cannot be made
// ready (ensure_sodium): an id is never drawn from a weaker source, so that
// two nodes never fall back to ids that may repeat.
std::string new_message_id();

inline constexpr double PRESENCE_MAX_AGE_SEC = 180.0;
inline constexpr std::array<const char*, 3> PRESENCE_SIG_FIELDS = {"psig_ts", "psig", "psig_pubkey"};

// A key file that cannot be used: unreadable, of the wrong length, or not
// writable when it had to be created. The text names the file, never a key.
class KeyFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An Ed25519 signing key made from a 32-byte seed.
class SigningKey {
public:
    explicit SigningKey(std::span<const std::uint8_t, 32> seed);
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    const PublicKey& public_key() const { return pk_; }
    std::string public_key_hex() const;
    // 64-byte detached signature of `data`.
    Signature sign(std::span<const std::uint8_t> data) const;
    std::string sign_hex(std::span<const std::uint8_t> data) const;

private:
    std::array<std::uint8_t, 64> sk_;
    PublicKey pk_;
};

// An X25519 key pair for sealed boxes, from its 32-byte private key.
class EncryptionKey {
public:
    explicit EncryptionKey(std::span<const std::uint8_t, 32> secret);
    ~EncryptionKey();
    EncryptionKey(const EncryptionKey&) = delete;
    EncryptionKey& operator=(const EncryptionKey&) = delete;

    const PublicKey& public_key() const { return pk_; }
    std::string public_key_hex() const;
    // Opens a sealed box made for this key; nothing when it is not for it or damaged.
    std::optional<Bytes> open(std::span<const std::uint8_t> sealed) const;

private:
    std::array<std::uint8_t, 32> sk_;
    PublicKey pk_;
};

// ---- what the node knows of other nodes' keys ---------------------------------

struct KnownIdentity {
    std::optional<std::string> board_pubkey;
    std::optional<std::string> author_pubkey;
};

// The store of other nodes' keys. The default one is the message store
// (DatabaseManager); tests and tools may install their own. The functions of
// this module call it with canonical node ids only.
class KeyDirectory {
public:
    virtual ~KeyDirectory() = default;
    virtual std::optional<std::string> known_encryption_key(std::string_view node_id) = 0;
    // Stores the key only when the node has none; true when stored now.
    virtual bool remember_encryption_key(std::string_view node_id, std::string_view pubkey_hex) = 0;
    // Nothing when neither key of the node is known.
    virtual std::optional<KnownIdentity> node_identity(std::string_view node_id) = 0;
    virtual void remember_board_key(std::string_view node_id, std::string_view key) = 0;
    // Stores `key` as the node's author key when it has none; returns the key
    // in force afterwards.
    virtual std::string pin_author(std::string_view node_id, std::string_view key) = 0;
};

// Installs the key directory; returns the previous one. With none installed
// the message store is used.
std::shared_ptr<KeyDirectory> set_key_directory(std::shared_ptr<KeyDirectory> directory);
std::shared_ptr<KeyDirectory> key_directory();

// ---- own identities -------------------------------------------------------------

// The node's signing key, "identity.key" in the base directory (created on
// first use). Throws KeyFileError; a failure is not cached.
std::shared_ptr<const SigningKey> load_or_create_identity();
// The node's encryption key, "encryption_identity.key". Throws KeyFileError.
std::shared_ptr<const EncryptionKey> load_or_create_encryption_identity();
std::string get_encryption_public_key_hex();

// The uncached parts: read the 32 bytes of a key file, or create it
// (owner-only, never replacing a file another process made meanwhile).
std::array<std::uint8_t, 32> load_or_create_key_file(const std::filesystem::path& path);

// ---- messages -------------------------------------------------------------------

Digest compute_message_hash(const models::Message& msg);
// Fills signature, from_pubkey, is_verified (true) and sender_enc_pubkey with
// the node's own keys (or the given ones).
void sign_message(models::Message& msg);
void sign_message(models::Message& msg, const SigningKey& signer, const EncryptionKey& encryption);
// False for an absent or empty signature or key, bad hex, wrong lengths, a unit
// separator inside the name, area or time stamp (the signed text would not say
// where they end), or a signature that does not hold. Never throws.
bool verify_message(const models::Message& msg);

// The one check of an Ed25519 signature given as text: true when `signature_hex`
// (64 bytes) is a detached signature of `message` by `public_key_hex` (32 bytes),
// both hexadecimal digits of either case, white space as `spaces` says. False
// for bad hex, a wrong length or a signature that does not hold; never throws.
bool verify_signature_hex(std::span<const std::uint8_t> message, std::string_view signature_hex,
                          std::string_view public_key_hex, text::HexSpaces spaces = text::HexSpaces::refuse) noexcept;
bool verify_signature_hex(std::string_view message, std::string_view signature_hex, std::string_view public_key_hex,
                          text::HexSpaces spaces = text::HexSpaces::refuse) noexcept;

// ---- board and author keys --------------------------------------------------------

// The bare Base64 of a board key: the text after the first "base64:", white
// space stripped; "" for a value that is not text.
std::string clean_board_key_json(const nlohmann::ordered_json& value);
std::string clean_board_key(std::string_view value);
void learn_node_board_key_json(std::string_view node_id, const nlohmann::ordered_json& board_pubkey);
void learn_node_board_key(std::string_view node_id, std::string_view board_pubkey);
// ---- presence beacons ---------------------------------------------------------------

// The canonical bytes of a payload (signature fields left out).
std::string presence_canonical(const nlohmann::ordered_json& payload);
// Writes one JSON value in the canonical form (exposed for golden tests).
void write_canonical_json(const nlohmann::ordered_json& value, std::string& out);
Digest presence_digest(const nlohmann::ordered_json& payload, std::int64_t psig_ts);

// Adds psig_ts (now by the store's clock, or `now_sec`), psig and psig_pubkey in place.
void sign_presence_blob(nlohmann::ordered_json& payload, std::optional<std::int64_t> now_sec = std::nullopt);
void sign_presence_blob(nlohmann::ordered_json& payload, const SigningKey& signer, std::int64_t now_sec);

struct PresenceCheck {
    std::string status;                 // "ok", "mismatch", "stale", "bad", "unsigned"
    std::optional<std::string> pubkey;  // hex, where the signature holds
    bool operator==(const PresenceCheck&) const = default;
};
// Never throws. Pins the key on the first "ok" of a node. The age is judged against `now_sec`,
// else the store's clock.
PresenceCheck verify_presence_blob(const nlohmann::ordered_json& payload, std::string_view node_id,
                                   double max_age_sec = PRESENCE_MAX_AGE_SEC,
                                   std::optional<double> now_sec = std::nullopt);

// ---- sealed mail ------------------------------------------------------------------

// Sealed box of the UTF-8 text for a raw X25519 public key, as hex.
std::string seal_for_key(std::string_view plaintext, const PublicKey& recipient);
// Sealed for the recipient's known encryption key; nothing when none is known
// or the stored key is not 32 bytes of hex.
std::optional<std::string> encrypt_for_recipient(std::string_view plaintext, std::string_view recipient_node_id);
// Opens with the node's own key (or the given one); nothing on any failure
// (not for this node, damaged, bad hex, not UTF-8).
std::optional<std::string> decrypt_message(std::string_view encrypted_body_hex);
std::optional<std::string> decrypt_message(std::string_view encrypted_body_hex, const EncryptionKey& own);
// ---- helpers ------------------------------------------------------------------------

Digest sha256(std::span<const std::uint8_t> data);
Digest sha256(std::string_view data);

}  // namespace vesk::crypto
