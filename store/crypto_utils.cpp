/*
 * Turns two 32-byte key files into in-memory key pairs, signs and checks messages and beacons with
 * them, and seals and opens mail. Signing and checking share one digest function per kind,
 * compute_message_hash for messages and presence_digest for beacons, so both sides hash the same
 * bytes. What is known of other nodes' keys sits behind a replaceable KeyDirectory, which is
 * reached through key_directory() and given ids that trust_key has made canonical. Key
 * constructors and random draws call ensure_sodium first, because libsodium must be initialised
 * before its other functions are used.
 */
#include "store/crypto_utils.h"

#include "platform/text/ascii.h"
#include "platform/text/canonical_json.h"
#include "platform/text/hex.h"
#include "platform/text/utf8.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/database.h"
#include "frame_forge/node_id.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "core/paths.h"

namespace vesk::crypto {

namespace fs = std::filesystem;
using locale::LocaleManager;
using nlohmann::ordered_json;

void ensure_sodium() {
    // The static is initialised once even when several threads arrive together. Its result is
    // kept, so after a failed start every later call throws as well; there is no second try.
    // sodium_init returns 1 when the library was already set up, which is why only negative values
    // count as failure.
    static const int rc = sodium_init();
    if (rc < 0) throw std::runtime_error("libsodium cannot be initialised");
}

std::string new_message_id() {
    ensure_sodium();
    // Four bytes give eight digits: de ad be ef becomes "deadbeef".
    std::array<std::uint8_t, 4> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return text::to_hex(bytes);
}

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("crypto"); }

// The one key under which anything is known of a node: its canonical id. Every
// spelling of the node's number ("0xAAAA", "43690", "0x0000aaaa", "+43690",
// "0xaaaa ") names the same entry; a text that is no node id names none, so
// nothing is learnt, pinned or found for it.
std::optional<std::string> trust_key(std::string_view node_id) { return frame_forge::try_canonical_node_id(node_id); }

}  // namespace

// ---- helpers ----------------------------------------------------------------------

namespace {

// A key or signature of N bytes from its hexadecimal text, read as `spaces` says.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_from_hex(std::string_view hex, text::HexSpaces spaces) {
    // With spaces refused, the text is decoded straight into an array of N bytes. Otherwise the
    // decoded length is known only afterwards, so it is compared with N before the copy; a longer
    // result would run past the end of `out`.
    if (spaces == text::HexSpaces::refuse) return text::from_hex_array<N>(hex);
    const auto bytes = text::from_hex(hex, spaces);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> data) {
    // OpenSSL's SHA-256 uses the processor's SHA extensions where present;
    // the digest is the same as libsodium's.
    Digest d{};
    ::SHA256(data.data(), data.size(), d.data());
    return d;
}

// The length comes from the view, so zero bytes inside the text are hashed like any others.
Digest sha256(std::string_view data) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// ---- keys -------------------------------------------------------------------------

SigningKey::SigningKey(std::span<const std::uint8_t, 32> seed) {
    ensure_sodium();
    // The pair follows from the seed alone, so the same key file gives the same public key on
    // every start. libsodium's 64-byte secret key holds the seed followed by the public key, which
    // is why sk_ is twice as long as the seed.
    crypto_sign_seed_keypair(pk_.data(), sk_.data(), seed.data());
}

// sodium_memzero is used because a plain memset on an object about to die may be optimised away.
// Copying is deleted, so no second object holds these bytes.
SigningKey::~SigningKey() { sodium_memzero(sk_.data(), sk_.size()); }

std::string SigningKey::public_key_hex() const { return text::to_hex(pk_); }

Signature SigningKey::sign(std::span<const std::uint8_t> data) const {
    Signature sig{};
    // The null pointer drops the length output: an Ed25519 signature has a fixed size of 64 bytes.
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), sk_.data());
    return sig;
}

std::string SigningKey::sign_hex(std::span<const std::uint8_t> data) const { return text::to_hex(sign(data)); }

EncryptionKey::EncryptionKey(std::span<const std::uint8_t, 32> secret) {
    ensure_sodium();
    // The private key is kept exactly as given; X25519 adjusts the scalar's bits inside the
    // multiplication, so the stored bytes need no preparation.
    std::memcpy(sk_.data(), secret.data(), sk_.size());
    crypto_scalarmult_base(pk_.data(), sk_.data());
}

EncryptionKey::~EncryptionKey() { sodium_memzero(sk_.data(), sk_.size()); }

std::string EncryptionKey::public_key_hex() const { return text::to_hex(pk_); }

std::optional<Bytes> EncryptionKey::open(std::span<const std::uint8_t> sealed) const {
    // The sizes are unsigned, so a shorter input would wrap the subtraction below into a huge
    // allocation. The overhead is 48 bytes: a box of exactly 48 opens to an empty text, one of 53
    // to five bytes.
    if (sealed.size() < crypto_box_SEALBYTES) return std::nullopt;
    Bytes plain(sealed.size() - crypto_box_SEALBYTES);
    // The public key is needed as well as the private one, because the nonce of a sealed box is
    // derived from the sender's one-time key and the recipient's public key.
    if (crypto_box_seal_open(plain.data(), sealed.data(), sealed.size(), pk_.data(), sk_.data()) != 0) {
        return std::nullopt;
    }
    return plain;
}

namespace {

// Reads the key through a descriptor that stays the caller's: it is not closed here, on success or
// on a throw.
std::array<std::uint8_t, 32> read_key_file(const fs::path& path, int fd) {
    struct stat st {};
    // The checks use the open descriptor, not the path, so they apply to the very file that is
    // read below, even if the name is changed meanwhile.
    if (::fstat(fd, &st) != 0) {
        throw KeyFileError("key file " + path.string() + " cannot be read");
    }
    // A directory can be opened for reading without an error, so it has to be turned away here.
    if (!S_ISREG(st.st_mode)) {
        throw KeyFileError("key file " + path.string() + " is not a regular file");
    }
    // The mask 077 covers all group and other bits: mode 0644 leaves 044 and is tightened to 0600,
    // while 0600 leaves 0 and is not touched.
    if ((st.st_mode & 077) != 0) {
        // A key readable by others is no secret; the content stays as it is.
        if (::fchmod(fd, S_IRUSR | S_IWUSR) == 0) {
            log()->warn(LocaleManager::tr("log_identity_key_permissions_fixed", {{"path", path.string()}}));
        }
    }
    std::array<std::uint8_t, 32> key{};
    std::size_t got = 0;
    std::uint8_t extra = 0;
    for (;;) {
        // Once 32 bytes are in, one more byte is asked for to find out whether the file ends
        // there. A 32-byte file answers 0 and the loop stops; a 33-byte file answers 1 and is
        // refused. Short reads simply continue at `got`.
        ssize_t n = got < key.size() ? ::read(fd, key.data() + got, key.size() - got) : ::read(fd, &extra, 1);
        if (n < 0) {
            // A signal may interrupt the read before any data arrives; nothing was consumed, so
            // the same read is repeated.
            if (errno == EINTR) continue;
            throw KeyFileError("key file " + path.string() + " cannot be read");
        }
        if (n == 0) break;
        if (got >= key.size()) {
            sodium_memzero(key.data(), key.size());
            throw KeyFileError("key file " + path.string() + " is not 32 bytes long");
        }
        got += static_cast<std::size_t>(n);
    }
    // Reached at the end of the file, so this catches files that are too short, an empty one
    // included. The partial key is wiped before the throw.
    if (got != key.size()) {
        sodium_memzero(key.data(), key.size());
        throw KeyFileError("key file " + path.string() + " is not 32 bytes long");
    }
    return key;
}

// Writes a new key to a private temporary file and links it into place, so
// the key file is complete from its first moment and an existing one (made by
// another process meanwhile) is never replaced.
bool create_key_file(const fs::path& path, const std::array<std::uint8_t, 32>& key) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The temporary file goes into the target's own directory because a hard link cannot cross
    // file systems. For "identity.key" the template is ".identity.key.new-XXXXXX".
    std::string tmpl = (dir / ("." + path.filename().string() + ".new-XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    // mkostemp writes the chosen name over the X characters, so it needs a writable,
    // zero-terminated buffer; the later link and unlink use that final name.
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) throw KeyFileError("key file " + path.string() + " cannot be created");
    // The mode is set again explicitly because the process umask can remove bits from the mode
    // given at creation.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    std::size_t put = 0;
    // A write may take only part of the data, so `put` tracks the progress. A result of zero
    // counts as a failure, which keeps the loop from spinning without advancing.
    while (ok && put < key.size()) {
        ssize_t n = ::write(fd, key.data() + put, key.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            put += static_cast<std::size_t>(n);
    }
    // The content is flushed before the link gives it its real name, so a crash should not leave
    // the key's name on unwritten data.
    ok = ok && ::fsync(fd) == 0;
    // close stands on the left of && so that it runs even when an earlier step failed; with the
    // operands swapped, the descriptor would leak on that path.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(name.data());
        throw KeyFileError("key file " + path.string() + " cannot be written");
    }
    // link fails with EEXIST when the target exists, whereas rename would replace it. This is what
    // decides which of two competing processes provides the key.
    const int rc = ::link(name.data(), path.c_str());
    // errno is saved at once because the unlink that follows may overwrite it.
    const int link_errno = errno;
    ::unlink(name.data());
    if (rc == 0) return true;
    if (link_errno == EEXIST) return false;
    throw KeyFileError("key file " + path.string() + " cannot be created");
}

}  // namespace

std::array<std::uint8_t, 32> load_or_create_key_file(const fs::path& path) {
    ensure_sodium();
    // Normally one round is enough. When another process wins the creation, the next round opens
    // its file. The limit ends the loop if the file keeps being absent at open and present at
    // link.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; that
        // error is not ENOENT, so it ends in the exception below and no key is created.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            try {
                auto key = read_key_file(path, fd);
                ::close(fd);
                return key;
            } catch (...) {
                ::close(fd);
                throw;
            }
        }
        // Only a missing file leads to a new key. Any other error, such as denied access, must
        // stop here, or the node would try to take on a new identity while its old one still
        // exists.
        if (errno != ENOENT) throw KeyFileError("key file " + path.string() + " cannot be opened");
        std::array<std::uint8_t, 32> key{};
        randombytes_buf(key.data(), key.size());
        // The generated key can be returned without reading it back, since a true result means
        // that exactly these bytes were linked into place.
        if (create_key_file(path, key)) return key;
        sodium_memzero(key.data(), key.size());  // another process made it first: read that one
    }
    throw KeyFileError("key file " + path.string() + " cannot be created");
}

namespace {

// One mutex guards both pointers. It is not recursive, so neither loader may call the other while
// holding it.
struct OwnKeys {
    std::mutex mu;
    std::shared_ptr<const SigningKey> signing;
    std::shared_ptr<const EncryptionKey> encryption;
};

OwnKeys& own_keys() {
    // The object is deliberately left undeleted, so code that still runs during static destruction
    // at exit can use it.
    static OwnKeys* keys = new OwnKeys();
    return *keys;
}

}  // namespace

std::shared_ptr<const SigningKey> load_or_create_identity() {
    OwnKeys& k = own_keys();
    // The lock is held across the file access, so threads asking at the same time wait for one
    // load and share its result.
    std::lock_guard lock(k.mu);
    if (!k.signing) {
        auto seed = load_or_create_key_file(paths::identity_key_file());
        // The pointer is set only after the file was read and the key built. If either throws, it
        // stays null and the next call tries again.
        k.signing = std::make_shared<const SigningKey>(seed);
        // The key object has derived its own copy by now, so the local seed is wiped instead of
        // being left on the stack.
        sodium_memzero(seed.data(), seed.size());
    }
    return k.signing;
}

std::shared_ptr<const EncryptionKey> load_or_create_encryption_identity() {
    OwnKeys& k = own_keys();
    std::lock_guard lock(k.mu);
    if (!k.encryption) {
        auto secret = load_or_create_key_file(paths::encryption_key_file());
        k.encryption = std::make_shared<const EncryptionKey>(secret);
        sodium_memzero(secret.data(), secret.size());
    }
    return k.encryption;
}

std::string get_encryption_public_key_hex() { return load_or_create_encryption_identity()->public_key_hex(); }

// ---- key directory ----------------------------------------------------------------------

namespace {

// Holds no state: each call is passed on to the static functions of DatabaseManager, so instances
// are interchangeable.
class StoreKeyDirectory final : public KeyDirectory {
public:
    std::optional<std::string> known_encryption_key(std::string_view node_id) override {
        return database::DatabaseManager::get_known_encryption_key(node_id);
    }
    bool remember_encryption_key(std::string_view node_id, std::string_view pubkey_hex) override {
        return database::DatabaseManager::remember_encryption_key(node_id, pubkey_hex);
    }
    std::optional<KnownIdentity> node_identity(std::string_view node_id) override {
        auto id = database::DatabaseManager::get_node_identity(node_id);
        if (!id) return std::nullopt;
        return KnownIdentity{id->board_pubkey, id->author_pubkey};
    }
    void remember_board_key(std::string_view node_id, std::string_view key) override {
        database::DatabaseManager::remember_node_board_key(node_id, key);
    }
    std::string pin_author(std::string_view node_id, std::string_view key) override {
        return database::DatabaseManager::pin_node_author(node_id, key);
    }
};

struct DirectorySlot {
    std::mutex mu;
    std::shared_ptr<KeyDirectory> installed;
};

DirectorySlot& directory_slot() {
    static DirectorySlot* slot = new DirectorySlot();
    return *slot;
}

// Serialises each read-then-store step on other nodes' keys in this process.
std::mutex& trust_lock() {
    // Callers fetch the directory before they take this lock, so it is not held together with the
    // slot's lock.
    static std::mutex m;
    return m;
}

}  // namespace

std::shared_ptr<KeyDirectory> set_key_directory(std::shared_ptr<KeyDirectory> directory) {
    DirectorySlot& s = directory_slot();
    std::lock_guard lock(s.mu);
    // The swap leaves the previous directory in the parameter, which is then returned; a test can
    // pass it back later to restore it. Passing null uninstalls the current one, and the next
    // key_directory() call then creates the default.
    std::swap(s.installed, directory);
    return directory;
}

std::shared_ptr<KeyDirectory> key_directory() {
    DirectorySlot& s = directory_slot();
    std::lock_guard lock(s.mu);
    // The default is created on first demand and stays installed, so a later set_key_directory
    // returns it as the previous one. The shared pointer handed out keeps a directory alive for
    // its user even if it is replaced meanwhile.
    if (!s.installed) s.installed = std::make_shared<StoreKeyDirectory>();
    return s.installed;
}

// ---- messages -------------------------------------------------------------------------

Digest compute_message_hash(const models::Message& msg) {
    // One reusable buffer per thread: the hash is taken on every check of
    // every received message.
    thread_local std::string joined;
    // clear() empties the text but in practice keeps its memory, so later hashes on this thread
    // rarely allocate.
    joined.clear();
    joined += msg.from_user;
    // Without a separator, "ab" followed by "c" and "a" followed by "bc" would hash alike.
    joined += '\x1f';
    joined += msg.area_name;
    joined += '\x1f';
    joined += msg.timestamp;
    joined += '\x1f';
    joined += msg.body;
    return sha256(joined);
}

void sign_message(models::Message& msg, const SigningKey& signer, const EncryptionKey& encryption) {
    const Digest hash = compute_message_hash(msg);
    // What is signed is the 32-byte digest, not the joined text, so verify_message must pass the
    // digest too. None of the fields filled here enters the hash, so the order of these
    // assignments does not matter.
    msg.signature = signer.sign_hex(hash);
    msg.from_pubkey = signer.public_key_hex();
    msg.is_verified = true;
    msg.sender_enc_pubkey = encryption.public_key_hex();
}

void sign_message(models::Message& msg) {
    // The temporary shared pointers live until the call ends, so the references stay valid
    // throughout. Both keys are loaded before the message is touched; if a key file fails, the
    // message is unchanged.
    sign_message(msg, *load_or_create_identity(), *load_or_create_encryption_identity());
}

bool verify_message(const models::Message& msg) {
    if (!msg.signature || msg.signature->empty() || !msg.from_pubkey || msg.from_pubkey->empty()) return false;
    // The signed fields are joined by unit separators: with one inside the name, the area or
    // the time stamp, the signature does not say where the fields end, and it holds as well
    // for a copy cut at other places (which, held as verified, would make the author's own
    // message a replay). Such a message proves no signature. The body is the last field.
    for (const std::string* field : {&msg.from_user, &msg.area_name, &msg.timestamp})
        if (field->find('\x1f') != std::string::npos) return false;
    // The digest is recomputed from the message's present fields, and its is_verified flag is not
    // consulted.
    return verify_signature_hex(compute_message_hash(msg), *msg.signature, *msg.from_pubkey);
}

bool verify_signature_hex(std::span<const std::uint8_t> message, std::string_view signature_hex,
                          std::string_view public_key_hex, text::HexSpaces spaces) noexcept {
    // The function is noexcept, so an exception that escaped would end the program. Failed
    // allocations and a libsodium that cannot start therefore become a plain false.
    try {
        // The array sizes fix the accepted lengths: 64 bytes, or 128 digits, for the signature and
        // 32 bytes, or 64 digits, for the key.
        const auto sig = fixed_from_hex<crypto_sign_BYTES>(signature_hex, spaces);
        const auto pk = fixed_from_hex<crypto_sign_PUBLICKEYBYTES>(public_key_hex, spaces);
        if (!sig || !pk) return false;
        ensure_sodium();
        return crypto_sign_verify_detached(sig->data(), message.data(), message.size(), pk->data()) == 0;
    } catch (...) {
        return false;
    }
}

bool verify_signature_hex(std::string_view message, std::string_view signature_hex, std::string_view public_key_hex,
                          text::HexSpaces spaces) noexcept {
    return verify_signature_hex(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                                signature_hex, public_key_hex, spaces);
}

// ---- board and author keys -------------------------------------------------------------------

std::string clean_board_key(std::string_view value) {
    // The marker may stand anywhere, and the 7 skipped characters are its length: "x base64:QUJD "
    // gives "QUJD". Without a marker the whole text is trimmed and kept.
    const std::size_t at = value.find("base64:");
    if (at != std::string_view::npos) value = value.substr(at + 7);
    return text::trim_ascii(value);
}

std::string clean_board_key_json(const ordered_json& value) {
    if (!value.is_string()) return {};
    return clean_board_key(value.get<std::string>());
}

// Stores a node's board key when it differs from the known one. An empty id, an unreadable id or a
// key that is empty after cleaning changes nothing, so a blank field cannot erase a stored key.
void learn_node_board_key(std::string_view node_id_text, std::string_view board_pubkey) {
    if (node_id_text.empty()) return;
    const auto node_id = trust_key(node_id_text);
    if (!node_id) return;
    const std::string key = clean_board_key(board_pubkey);
    if (key.empty()) return;
    auto dir = key_directory();
    if (!dir) return;
    std::optional<KnownIdentity> known;
    {
        // Reading and storing share one lock; otherwise two threads could both read the old key
        // and both report the same change.
        std::lock_guard lock(trust_lock());
        known = dir->node_identity(*node_id);
        if (known && known->board_pubkey == key) return;
        dir->remember_board_key(*node_id, key);
    }
    // A node of which nothing was known is learnt silently. The warning is composed from the copy
    // in `known`, after the lock has been released.
    if (!known) return;
    const bool author_known = known->author_pubkey && !known->author_pubkey->empty();
    log()->warn(LocaleManager::tr("log_node_board_key_changed", {{"node", *node_id}}) + " " +
                LocaleManager::tr(author_known ? "log_node_board_key_author_ok" : "log_node_board_key_author_unknown"));
}

void learn_node_board_key_json(std::string_view node_id, const ordered_json& board_pubkey) {
    // Tested first because get<std::string>() throws on a value that is not text.
    if (!board_pubkey.is_string()) return;
    learn_node_board_key(node_id, board_pubkey.get<std::string>());
}

// ---- canonical JSON ----------------------------------------------------------------------
// One writer serves every signed JSON text of the system (census reports,
// governance records, presence beacons): the census library's sorted compact form.

void write_canonical_json(const ordered_json& value, std::string& out) { vesk::text::write_sorted_compact(value, out); }

std::string presence_canonical(const ordered_json& payload) {
    std::string out;
    out.reserve(256);
    // Only an object has fields to leave out; any other value is written whole.
    if (!payload.is_object()) {
        vesk::text::write_sorted_compact(payload, out);
        return out;
    }
    ordered_json unsigned_part = ordered_json::object();
    // Fields are left out at the top level only, so a nested "psig" stays in the signed bytes. The
    // writer sorts the keys, so {"psig":"x","b":1,"a":2} becomes {"a":2,"b":1} whatever the order
    // of arrival.
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        bool signature_field = false;
        for (const char* f : PRESENCE_SIG_FIELDS) signature_field = signature_field || it.key() == f;
        if (!signature_field) unsigned_part[it.key()] = it.value();
    }
    vesk::text::write_sorted_compact(unsigned_part, out);
    return out;
}

Digest presence_digest(const ordered_json& payload, std::int64_t psig_ts) {
    std::string bytes = presence_canonical(payload);
    // The time stamp is left out of the canonical text but bound here: {"a":2} with stamp
    // 1700000000 is hashed as {"a":2}1700000000. Altering psig_ts alone therefore breaks the
    // signature.
    bytes += std::to_string(psig_ts);
    return sha256(bytes);
}

// ---- presence beacons ---------------------------------------------------------------------

namespace {
// The store's clock dates beacons and judges their age, like every other stamp of the store.
double wall_now() { return database::clock()->wall(); }
}  // namespace

void sign_presence_blob(ordered_json& payload, const SigningKey& signer, std::int64_t now_sec) {
    if (!payload.is_object()) throw std::invalid_argument("a beacon payload must be a JSON object");
    // The digest skips the three signature fields, so a payload that was signed before can be
    // signed again without removing them first.
    const Digest digest = presence_digest(payload, now_sec);
    // Assigning keeps the place of fields from an earlier signing.
    payload["psig_ts"] = now_sec;
    payload["psig"] = signer.sign_hex(digest);
    payload["psig_pubkey"] = signer.public_key_hex();
}

void sign_presence_blob(ordered_json& payload, std::optional<std::int64_t> now_sec) {
    // A clock reading of 1700000000.9 is signed as 1700000000. value_or evaluates its argument
    // first, so the clock is read even when now_sec is given.
    sign_presence_blob(payload, *load_or_create_identity(),
                       now_sec.value_or(static_cast<std::int64_t>(std::floor(wall_now()))));
}

// The checks run in a fixed order: presence of the fields, their types, the signature, the age and
// last the pinned key. The public key is returned from "stale" onwards, since only then has the
// signature been shown to hold.
PresenceCheck verify_presence_blob(const ordered_json& payload, std::string_view node_id, double max_age_sec,
                                   std::optional<double> now_sec) {
    try {
        if (!payload.is_object()) return {"unsigned", std::nullopt};
        // Returns a pointer into the payload, not a copy; null means the field is absent.
        auto field = [&](const char* k) -> const ordered_json* {
            auto it = payload.find(k);
            return it == payload.end() ? nullptr : &*it;
        };
        const ordered_json* sig = field("psig");
        const ordered_json* pub = field("psig_pubkey");
        const ordered_json* ts = field("psig_ts");
        auto empty = [](const ordered_json* v) {
            return v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
        };
        // An absent or null time stamp counts as unsigned, but one that is an empty string goes on
        // and ends as "bad", because it is no number.
        if (empty(sig) || empty(pub) || ts == nullptr || ts->is_null()) return {"unsigned", std::nullopt};
        if (!sig->is_string() || !pub->is_string()) return {"bad", std::nullopt};
        std::int64_t stamp = 0;
        if (ts->is_number_integer()) {
            stamp = ts->get<std::int64_t>();
        } else if (ts->is_number_unsigned()) {
            if (ts->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {"bad", std::nullopt};
            stamp = static_cast<std::int64_t>(ts->get<std::uint64_t>());
        } else if (ts->is_number_float() && std::isfinite(ts->get<double>()) && std::fabs(ts->get<double>()) < 9e18) {
            // The limit of 9e18 lies below 2^63, about 9.22e18, so the conversion cannot overflow.
            // The digest is taken over the whole seconds: 1700000000.9 is checked as 1700000000.
            stamp = static_cast<std::int64_t>(ts->get<double>());  // truncated, as int() does
        } else {
            return {"bad", std::nullopt};
        }
        if (!verify_signature_hex(presence_digest(payload, stamp), sig->get_ref<const std::string&>(),
                                  pub->get_ref<const std::string&>())) {
            return {"bad", std::nullopt};
        }
        const std::string key = pub->get<std::string>();
        const double now = now_sec.value_or(wall_now());
        // The difference counts in both directions, so a stamp too far ahead is stale too. With a
        // limit of 180 and now at 1180, a stamp of 1000 passes and 999 does not. Returning before
        // the directory is used keeps an old beacon from pinning a key.
        if (std::fabs(now - static_cast<double>(stamp)) > max_age_sec) return {"stale", key};
        auto dir = key_directory();
        // Without a sender id there is nothing to compare the key with, so "ok" then says only
        // that signature and age hold.
        if (!dir || node_id.empty()) return {"ok", key};
        // A sender that is no node id has no pinned key to agree with.
        const auto node = trust_key(node_id);
        if (!node) return {"mismatch", key};
        std::string in_force;
        {
            std::lock_guard lock(trust_lock());
            // If the node has no author key, this one is stored and comes back, giving "ok". If
            // key A is already pinned and the beacon carries B, A comes back and the result is
            // "mismatch".
            in_force = dir->pin_author(*node, key);
        }
        if (in_force != key) {
            log()->debug(LocaleManager::tr("log_presence_key_mismatch", {{"node", *node}}));
            return {"mismatch", key};
        }
        return {"ok", key};
    } catch (const std::exception& e) {
        // An exception from the directory ends here as well, so "bad" can also follow a signature
        // that held; no key is returned then.
        log()->debug(LocaleManager::tr("log_presence_check_failed", {{"error", e.what()}}));
        return {"bad", std::nullopt};
    }
}

// ---- sealed mail ------------------------------------------------------------------------

std::string seal_for_key(std::string_view plaintext, const PublicKey& recipient) {
    ensure_sodium();
    // The box is 48 bytes longer than the text, and hex doubles that: five bytes of text become 53
    // bytes, or 106 digits.
    Bytes sealed(plaintext.size() + crypto_box_SEALBYTES);
    // Each call uses a fresh one-time key pair, so the same text gives different output every
    // time, and the sender cannot open the result again.
    crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                    recipient.data());
    return text::to_hex(sealed);
}

std::optional<std::string> encrypt_for_recipient(std::string_view plaintext, std::string_view recipient_node_id) {
    try {
        auto dir = key_directory();
        const auto recipient = trust_key(recipient_node_id);
        // An empty result means nothing was sealed; the plaintext is not passed back in its place,
        // so the caller has to handle that case.
        if (!dir || !recipient) return std::nullopt;
        std::optional<std::string> hex = dir->known_encryption_key(*recipient);
        if (!hex) return std::nullopt;
        auto pk = text::from_hex_array<32>(*hex);
        if (!pk) return std::nullopt;
        return seal_for_key(plaintext, *pk);
    } catch (const std::exception& e) {
        log()->debug(LocaleManager::tr("log_mail_seal_failed", {{"error", e.what()}}));
        return std::nullopt;
    }
}

// Hex decoding, opening the box and the UTF-8 check follow one another, and the first that fails
// gives nothing. Exceptions are not caught here; the overload without a key does that.
std::optional<std::string> decrypt_message(std::string_view encrypted_body_hex, const EncryptionKey& own) {
    std::optional<Bytes> sealed = text::from_hex(encrypted_body_hex);
    if (!sealed) return std::nullopt;
    std::optional<Bytes> plain = own.open(*sealed);
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    // The namespace is written out in full because the local variable `text` hides vesk::text from
    // here on.
    if (!vesk::text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> decrypt_message(std::string_view encrypted_body_hex) {
    try {
        // Loading the key is inside the try block, so an unusable key file also gives nothing
        // instead of an exception.
        return decrypt_message(encrypted_body_hex, *load_or_create_encryption_identity());
    } catch (const std::exception& e) {
        log()->debug(LocaleManager::tr("log_mail_open_failed", {{"error", e.what()}}));
        return std::nullopt;
    }
}

}  // namespace vesk::crypto
