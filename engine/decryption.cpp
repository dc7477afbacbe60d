#include "engine/decryption.h"

#include "core/cipher_suite.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/kdf.h"
#include "engine/chunk_pipeline.h"
#include "engine/cipher_policy.h"
#include "engine/file_protection.h"
#include "engine/messages.h"
#include "engine/progress.h"
#include "engine/security_alerts.h"
#include "engine/stream_file.h"
#include "engine/working_files.h"
#include "store/catalogue.h"
#include "store/settings.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace engine {
namespace fs = std::filesystem;

namespace {

constexpr double DEFAULT_FAIL_DELAY = 2.0;

double read_fail_delay()
{
    const auto text = core::env_text("SECURE_FAIL_DELAY");
    if (!text) {
        return DEFAULT_FAIL_DELAY;
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    return ec == std::errc() && end == text->data() + text->size() && value >= 0 ? value : DEFAULT_FAIL_DELAY;
}

[[noreturn]] void failed_password(const fs::path& container, std::string_view message)
{
    throttle_attempts();
    notify_security_event(WRONG_PASSWORD_ALERT_SUBJECT,
                          std::string(WRONG_PASSWORD_ALERT_BODY) + container.filename().string() + ".");
    throw core::AuthenticationError(std::string(message));
}

[[noreturn]] void integrity_failed()
{
    throw core::Error(std::string(INTEGRITY_CHECK_FAILED_MESSAGE));
}

void create_parent(const fs::path& output)
{
    if (output.has_parent_path()) {
        fs::create_directories(output.parent_path());
    }
}

core::Key32 to_key(const core::SecureBytes& bytes)
{
    if (bytes.size() != core::KEY_LEN) {
        integrity_failed();
    }
    return core::Key32(bytes.data());
}

std::string watermark_for(const fs::path& container)
{
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(container, ec);
    return store::get_watermark((ec ? container : resolved).string());
}

// Where decrypted bytes go: a working file, written at each chunk's own place
// by several threads, or an open descriptor, written in order.
struct PlainTarget
{
    PlainWorkingFile* file = nullptr;
    int fd = -1;

    bool streaming() const noexcept { return file == nullptr; }
};

void write_fd_all(int fd, core::ByteView data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A descriptor left non-blocking by whoever opened it.
            pollfd ready{fd, POLLOUT, 0};
            (void)::poll(&ready, 1, -1);
            continue;
        }
        throw core::Error(std::string("Cannot write standard output: ") + std::strerror(errno));
    }
}

// A frame that does not open. Once the password opened the data key and the
// signed header verified under it, the password is proven right: the frame
// was altered, and the owner must not be told (or alerted, or locked out)
// otherwise. Without a signature nothing tells the two apart.
[[noreturn]] void frame_failed(const fs::path& container, bool header_verified)
{
    if (header_verified) {
        integrity_failed();
    }
    failed_password(container, INVALID_FILE_PASSWORD_MESSAGE);
}

// --- "SEC4": the whole file in memory -----------------------------------------

core::EncryptionMetadata
read_sec4(const fs::path& container, std::string_view password, const PlainTarget& target)
{
    detail::StreamFile in(container, detail::StreamFile::Mode::Read);
    core::SecureBytes data(static_cast<std::size_t>(in.stamp().size));
    data.resize(in.read_up_to(data));
    in.close();
    const core::LegacySec4 parts = core::parse_legacy_sec4(core::view(data));

    const core::Key32 file_key = derive_file_key(password, parts.salt, default_kdf_profile());
    core::SecureBytes plain;
    try {
        const core::Key32 data_key = to_key(core::aead_open(
            core::Aead::Aes256Gcm, core::view(file_key), parts.user_wrap_nonce, parts.user_wrapped_key));
        plain =
            core::aead_open(core::Aead::Aes256Gcm, core::view(data_key), parts.data_nonce, parts.ciphertext);
    } catch (const core::AuthenticationError&) {
        // The earlier forms never recorded their key-derivation costs, so
        // the password may be right under other settings.
        failed_password(container, INVALID_FILE_PASSWORD_OR_SETTINGS_MESSAGE);
    }

    if (target.streaming()) {
        write_fd_all(target.fd, core::view(plain));
    } else {
        target.file->file().write_all(core::view(plain));
    }

    core::EncryptionMetadata m;
    m.algorithm = std::string(core::ALGORITHM_AESGCM);
    m.kdf_profile = std::string(core::KDF_PROFILE_ARGON2ID);
    m.salt = parts.salt;
    m.chunk_nonce = parts.data_nonce;
    m.user_wrap_nonce = parts.user_wrap_nonce;
    m.wrapped_user_key = parts.user_wrapped_key;
    m.watermark = watermark_for(container);
    m.owner = "legacy";
    m.original_name = container.filename().string();
    m.chunk_size = plain.size();
    m.source_path = container.string();
    return m;
}

// --- "SEC5": one AES-256-GCM stream after the header ---------------------------

struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

/// Decrypts the one GCM stream of an "SEC5" container, handing each piece
/// to `write` (which may drop it); true when the tag at the end verifies.
bool run_sec5_stream(const fs::path& container,
                     const core::ParsedFile& parsed,
                     const core::Key32& data_key,
                     const std::function<void(core::ByteView)>& write)
{
    const core::EncryptionMetadata& m = parsed.metadata;
    detail::StreamFile in(container, detail::StreamFile::Mode::Read);
    const std::uint64_t size = in.stamp().size;
    if (size < parsed.header_size + core::TAG_LEN) {
        throw core::Error(std::string(UNEXPECTED_END_MESSAGE));
    }
    std::uint64_t left = size - parsed.header_size - core::TAG_LEN;
    in.seek(parsed.header_size);

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, data_key.data(), m.chunk_nonce.data()) != 1) {
        throw core::Error("Cannot start AES-GCM decryption");
    }
    // Never more than the ciphertext there is: the header's chunk size is
    // outside data and would otherwise size the buffers of a tiny file.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(
        std::clamp<std::uint64_t>(m.chunk_size, std::uint64_t{1} << 16, core::MAX_CHUNK_BYTES),
        std::max<std::uint64_t>(left, 1)));
    core::SecureBytes sealed(piece);
    core::SecureBytes plain(piece);
    const auto start = ProgressClock::now();
    const std::uint64_t total = left;
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
        const std::size_t got = in.read_up_to({sealed.data(), want});
        if (got == 0) {
            throw core::Error(std::string(UNEXPECTED_END_MESSAGE));
        }
        int n = 0;
        if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.data(), static_cast<int>(got)) != 1) {
            throw core::Error("AES-GCM decryption failed");
        }
        write({plain.data(), static_cast<std::size_t>(n)});
        left -= got;
        render_progress(total - left, total, start, ACTION_DECRYPTING);
    }
    std::array<std::uint8_t, core::TAG_LEN> tag{};
    int tail = 0;
    return in.read_up_to(tag) == tag.size() &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) ==
               1 &&
           EVP_DecryptFinal_ex(ctx.get(), plain.data(), &tail) == 1;
}

core::EncryptionMetadata
read_sec5(const fs::path& container, std::string_view password, const PlainTarget& target)
{
    const core::ParsedFile parsed = core::parse_legacy_v5(container);
    const core::EncryptionMetadata& m = parsed.metadata;
    const core::Key32 file_key = derive_file_key(password, m.salt, default_kdf_profile());
    core::Key32 data_key;
    try {
        data_key = to_key(core::decrypt_with_algorithm(
            m.algorithm, core::view(file_key), m.user_wrap_nonce, m.wrapped_user_key));
    } catch (const core::AuthenticationError&) {
        // The earlier forms never recorded their key-derivation costs, so
        // the password may be right under other settings.
        failed_password(container, INVALID_FILE_PASSWORD_OR_SETTINGS_MESSAGE);
    }
    if (m.chunk_nonce.size() != core::NONCE_LEN) {
        integrity_failed();
    }
    // This form cannot tell a wrong password from altered data before the
    // very end, and what came before the tag is not authenticated.
    const auto tag_failed = [] {
        throttle_attempts();
        throw core::AuthenticationError(std::string(INVALID_FILE_PASSWORD_MESSAGE));
    };
    if (!target.streaming()) {
        detail::StreamFile& out = target.file->file();
        if (!run_sec5_stream(
                container, parsed, data_key, [&](core::ByteView piece) { out.write_all(piece); })) {
            target.file->discard();
            tag_failed();
        }
        return m;
    }
    // Nothing leaves before the whole stream has been checked; the second
    // pass checks again, so a file changed in between still fails.
    if (!run_sec5_stream(container, parsed, data_key, [](core::ByteView) {})) {
        tag_failed();
    }
    if (!run_sec5_stream(
            container, parsed, data_key, [&](core::ByteView piece) { write_fd_all(target.fd, piece); })) {
        throw core::Error(container.filename().string() + " changed while it was read; " +
                          std::string(INTEGRITY_CHECK_FAILED_MESSAGE));
    }
    return m;
}

// --- "SCV1": signed header, framed chunks -----------------------------------------

// Walks the frames' length fields only: where each frame's sealed bytes lie.
// The frames themselves are read by whoever opens them.
struct FrameReader
{
    const detail::StreamFile& in;
    const core::EncryptionMetadata& metadata;
    std::size_t overhead;
    std::uint64_t position;
    std::uint64_t stream_end;

    // Places the next frame in the slot; false at the end of the stream.
    // A frame shorter than its tags has no plaintext; the cipher refuses it.
    bool next(detail::ChunkSlot& slot)
    {
        if (position >= stream_end) {
            return false;
        }
        std::array<std::uint8_t, 4> field{};
        const std::size_t got = in.pread_up_to(
            {field.data(), static_cast<std::size_t>(std::min<std::uint64_t>(4, stream_end - position))},
            position);
        if (got == 0) {
            return false;
        }
        if (got < 4) {
            throw core::Error(std::string(CORRUPTED_CHUNK_MESSAGE));
        }
        const std::uint32_t length = core::get_u32_be(field.data());
        core::check_frame_length(length, metadata);
        // A frame never reaches into the trailer: one that claims to is cut short.
        if (length > stream_end - position - 4) {
            throw core::Error(std::string(CORRUPTED_CHUNK_MESSAGE));
        }
        slot.input_at = position + 4;
        slot.input_len = length;
        slot.plain_len = length > overhead ? length - overhead : 0;
        position += 4 + length;
        return true;
    }
};

/// One opening thread's cipher and buffers, made for its first frame and
/// reused for every later one.
struct OpenWorker
{
    std::optional<core::ChunkCipher> cipher;
    std::vector<std::uint8_t> sealed;
    core::SecureBytes plain;
};

/// An "SCV1" container whose data key is open: everything but its frames.
struct OpenedContainer
{
    core::EncryptionMetadata metadata;
    core::Key32 data_key;
    std::uint64_t header_size = 0;
    /// The header is signed and its signature verified under the password's file key.
    bool header_verified = false;
};

OpenedContainer open_scv1(const fs::path& container, std::string_view password, const DecryptOptions& options)
{
    const core::ParsedFile parsed = core::parse_new_format(container);
    if (const auto problem = core::header_problem(parsed.metadata)) {
        throw core::Error(std::string(core::HEADER_DAMAGED_MESSAGE) + ": " + *problem);
    }
    OpenedContainer opened;
    opened.header_size = parsed.header_size;
    core::EncryptionMetadata m = parsed.metadata;
    {
        const core::Key32 file_key = derive_file_key_for(password, m, options.kdf_cost_limit);
        try {
            opened.data_key = to_key(core::decrypt_with_algorithm(
                m.algorithm, core::view(file_key), m.user_wrap_nonce, m.wrapped_user_key));
        } catch (const core::AuthenticationError&) {
            failed_password(container, wrong_password_message(m));
        }
        if (!m.header_signature.empty()) {
            if (!core::verify_header_signature(core::view(file_key), m)) {
                integrity_failed();
            }
            opened.header_verified = true;
        }
    }
    const core::ByteView account_key = options.account_key;
    if (!account_key.empty() && !m.wrapped_account_key.empty() && !m.account_wrap_nonce.empty()) {
        try {
            const core::SecureBytes other = core::decrypt_with_algorithm(
                m.algorithm, account_key, m.account_wrap_nonce, m.wrapped_account_key);
            if (!core::constant_time_equal(core::view(other), core::view(opened.data_key))) {
                integrity_failed();
            }
        } catch (const core::AuthenticationError&) {
            integrity_failed();
        }
    }
    // Outside strict mode such containers are still read: they may predate
    // the signature and the seal. In strict mode nothing vouches for their
    // frames, so a copy cut at a frame boundary would pass as whole.
    if ((m.header_signature.empty() || m.private_meta_nonce.empty() ||
         m.encrypted_private_metadata.empty()) &&
        store::get_enterprise_controls().strict_zero_knowledge_mode) {
        throw core::Error(std::string(UNSIGNED_IN_STRICT_MODE_MESSAGE));
    }
    try {
        opened.metadata = core::open_private_metadata(std::move(m), core::view(opened.data_key));
    } catch (const core::AuthenticationError&) {
        // The password opened the data key, so this is altered data.
        integrity_failed();
    }
    return opened;
}

struct FrameStream
{
    std::uint64_t stream_end = 0;
    std::uint64_t total = 0;
};

FrameStream frame_stream_of(const detail::StreamFile& in, const OpenedContainer& opened)
{
    const std::uint64_t size = in.stamp().size;
    const std::uint64_t body = size > opened.header_size ? size - opened.header_size : 0;
    const std::uint64_t trailer = opened.metadata.decoy_trailer_len;
    FrameStream s;
    s.stream_end = opened.header_size + (body > trailer ? body - trailer : 0);
    s.total = s.stream_end - opened.header_size;
    return s;
}

// Frames to a pipe: one after the other, each written only once it opened.
void write_frames_in_order(const fs::path& container, const OpenedContainer& opened, int fd)
{
    const core::EncryptionMetadata& m = opened.metadata;
    detail::StreamFile in(container, detail::StreamFile::Mode::Read);
    const FrameStream stream = frame_stream_of(in, opened);
    FrameReader reader{in, m, core::cipher_overhead(m.algorithm), opened.header_size, stream.stream_end};
    core::ChunkCipher cipher(m.algorithm, core::view(opened.data_key));
    std::vector<std::uint8_t> sealed;
    core::SecureBytes plain;
    const auto start = ProgressClock::now();
    std::uint64_t processed = 0;
    std::uint64_t placed = 0;
    for (std::uint64_t index = 0;; ++index) {
        detail::ChunkSlot slot;
        if (!reader.next(slot)) {
            break;
        }
        // More plaintext than the sealed size says: frames were added.
        if (m.plaintext_size && placed + slot.plain_len > *m.plaintext_size) {
            throw core::Error(std::string(CORRUPTED_CHUNK_MESSAGE));
        }
        sealed.resize(std::max(sealed.size(), slot.input_len));
        if (in.pread_up_to({sealed.data(), slot.input_len}, slot.input_at) != slot.input_len) {
            throw core::Error(std::string(CORRUPTED_CHUNK_MESSAGE));
        }
        plain.resize(std::max(plain.size(), slot.plain_len));
        try {
            cipher.open_into(core::encode_chunk_nonce(m.chunk_nonce, index),
                             {sealed.data(), slot.input_len},
                             plain.data());
        } catch (const core::AuthenticationError&) {
            frame_failed(container, opened.header_verified);
        }
        write_fd_all(fd, {plain.data(), slot.plain_len});
        placed += slot.plain_len;
        processed += 4 + slot.input_len;
        render_progress(processed, stream.total, start, ACTION_DECRYPTING);
    }
    if (!core::plaintext_size_matches(m, placed)) {
        throw core::Error(std::string(CORRUPTED_CHUNK_MESSAGE));
    }
}

// Frames to a working file: opened on several threads, each authenticated
// chunk written at its own place in the output (the plaintext of the frames
// before it, known from their length fields). A later chunk may land before
// an earlier one; if any fails, the whole output is wiped.
void write_frames_to_file(const fs::path& container, const OpenedContainer& opened, PlainWorkingFile& output)
{
    const core::EncryptionMetadata& m = opened.metadata;
    const core::Key32& data_key = opened.data_key;
    detail::StreamFile in(container, detail::StreamFile::Mode::Read);
    const FrameStream stream = frame_stream_of(in, opened);
    const std::uint64_t total = stream.total;
    detail::StreamFile& out = output.file();

    const std::size_t overhead = core::cipher_overhead(m.algorithm);
    const std::uint64_t chunk =
        std::min<std::uint64_t>(std::max<std::uint64_t>(m.chunk_size, 1), core::MAX_CHUNK_BYTES);
    const std::uint64_t expected_frames = (total + chunk + overhead + 3) / (chunk + overhead + 4);
    // The sealed frame and its plaintext, and for HYBRID the inner layer.
    const std::uint64_t buffers = core::cipher_kind(m.algorithm) == core::CipherKind::Hybrid ? 3 : 2;
    const detail::PipelineShape shape = detail::pipeline_shape(expected_frames, buffers * (chunk + overhead));
    // Declared before the pipeline so that its threads are gone before the
    // ciphers and buffers they use.
    std::vector<OpenWorker> workers(shape.workers + 1);
    auto open_frame = [&](std::size_t worker, detail::ChunkSlot& slot) {
        OpenWorker& w = workers[worker];
        if (!w.cipher) {
            w.cipher.emplace(m.algorithm, core::view(data_key));
        }
        w.sealed.resize(std::max(w.sealed.size(), slot.input_len));
        if (in.pread_up_to({w.sealed.data(), slot.input_len}, slot.input_at) != slot.input_len) {
            throw core::Error(std::string(CORRUPTED_CHUNK_MESSAGE));
        }
        const core::Bytes nonce = core::encode_chunk_nonce(m.chunk_nonce, slot.index);
        w.plain.resize(std::max(w.plain.size(), slot.plain_len));
        w.cipher->open_into(nonce, {w.sealed.data(), slot.input_len}, w.plain.data());
        out.pwrite_all({w.plain.data(), slot.plain_len}, slot.output_at);
    };
    auto pipeline = std::make_unique<detail::ChunkPipeline>(shape, open_frame);

    FrameReader reader{in, m, overhead, opened.header_size, stream.stream_end};
    const auto start = ProgressClock::now();
    std::uint64_t processed = 0;
    // Where the next frame's plaintext goes; at the end, the plaintext's size.
    std::uint64_t plaintext_placed = 0;
    std::uint64_t next_to_read = 0;
    bool input_done = false;
    std::exception_ptr read_error;
    for (std::uint64_t i = 0;; ++i) {
        while (!input_done && next_to_read < i + pipeline->slots()) {
            detail::ChunkSlot& slot = pipeline->slot(next_to_read);
            try {
                if (!reader.next(slot)) {
                    input_done = true;
                    break;
                }
            } catch (...) {
                // Reported when the frames before it have been judged, as a
                // reader going frame by frame would.
                read_error = std::current_exception();
                input_done = true;
                break;
            }
            slot.index = next_to_read++;
            slot.output_at = plaintext_placed;
            plaintext_placed += slot.plain_len;
            pipeline->submit(slot);
        }
        if (i == next_to_read) {
            if (read_error) {
                std::rethrow_exception(read_error);
            }
            break;
        }
        detail::ChunkSlot& slot = pipeline->wait(i);
        if (slot.error) {
            // Helpers still on later chunks finish them before the output goes.
            const std::exception_ptr error = slot.error;
            pipeline.reset();
            try {
                std::rethrow_exception(error);
            } catch (const core::AuthenticationError&) {
                // Nothing of the output may outlive the pause before the
                // message: the name and the bytes go now.
                output.wipe();
                frame_failed(container, opened.header_verified);
            }
        }
        processed += 4 + slot.input_len;
        render_progress(processed, total, start, ACTION_DECRYPTING);
    }
    if (!core::plaintext_size_matches(m, plaintext_placed)) {
        throw core::Error(std::string(CORRUPTED_CHUNK_MESSAGE));
    }
}

core::EncryptionMetadata read_container(const fs::path& container,
                                        std::string_view password,
                                        const PlainTarget& target,
                                        const DecryptOptions& options)
{
    // Also refuses a FIFO or a device before anything waits on it.
    detail::StreamFile probe(container, detail::StreamFile::Mode::Read);
    probe.close();
    const std::string magic = core::get_encrypted_file_magic(container);
    if (magic == core::MAGIC_SEC4) {
        return read_sec4(container, password, target);
    }
    if (magic == core::MAGIC_SEC5) {
        return read_sec5(container, password, target);
    }
    const OpenedContainer opened = open_scv1(container, password, options);
    if (target.streaming()) {
        write_frames_in_order(container, opened, target.fd);
    } else {
        write_frames_to_file(container, opened, *target.file);
    }
    return opened.metadata;
}

// Permission bits and time of the finished output, on the open file.
void set_output_attributes(const detail::StreamFile& out,
                           const core::EncryptionMetadata& record,
                           const DecryptOptions& options)
{
    const bool restore = options.restore_file_attributes;
    const mode_t mode = restore && record.file_mode ? static_cast<mode_t>(*record.file_mode & 0777) : 0600;
    if (::fchmod(out.fd(), mode) != 0) {
        throw core::Error(std::string("Cannot set the permissions of the output: ") + std::strerror(errno));
    }
    if (restore && record.modified_ns) {
        const std::int64_t ns = *record.modified_ns;
        const std::int64_t seconds = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
        const timespec times[2] = {
            {0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(ns - seconds * 1000000000)}};
        (void)::futimens(out.fd(), times);
    }
}

} // namespace

double fail_delay_seconds()
{
    static const double delay = read_fail_delay();
    return delay;
}

void throttle_attempts()
{
    std::this_thread::sleep_for(std::chrono::duration<double>(fail_delay_seconds()));
}

namespace detail {

core::EncryptionMetadata decrypt_into(const fs::path& container,
                                      std::string_view password,
                                      PlainWorkingFile& output,
                                      const DecryptOptions& options)
{
    PlainTarget target;
    target.file = &output;
    core::EncryptionMetadata record = read_container(container, password, target, options);
    set_output_attributes(output.file(), record, options);
    output.close();
    return record;
}

void check_output_path(const fs::path& container, const fs::path& output)
{
    const std::string name = output.filename().string();
    struct stat named
    {
    };
    if (::lstat(output.c_str(), &named) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw core::Error("Cannot inspect " + name + ": " + std::strerror(errno));
    }
    if (S_ISLNK(named.st_mode)) {
        throw core::Error(name + " is a symbolic link; an output is never written through a link");
    }
    if (S_ISDIR(named.st_mode)) {
        throw core::Error(name + " is a folder; choose a file name as the output");
    }
    if (!S_ISREG(named.st_mode)) {
        throw core::Error(name + " is not a regular file (a device, pipe or socket); it is not replaced");
    }
    // The name looked at and the file behind it must be one: opened without
    // following anything, then judged by what was opened.
    const int fd = ::open(output.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened
    {
    };
    const bool same = fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!same) {
        throw core::Error(name + " changed while it was checked; it is not replaced");
    }
    const FileStamp source = stamp_of(container);
    if (source.device == static_cast<std::uint64_t>(opened.st_dev) &&
        source.inode == static_cast<std::uint64_t>(opened.st_ino)) {
        throw core::Error("The output is the container itself; choose another output");
    }
}

} // namespace detail

core::EncryptionMetadata decrypt_stream_to_path(const fs::path& container,
                                                std::string_view password,
                                                const fs::path& output,
                                                const DecryptOptions& options)
{
    detail::check_output_path(container, output);
    create_parent(output);
    // A kill or a failure leaves at most this working file, recorded in the
    // journal before it exists, never a truncated plaintext under the final name.
    PlainWorkingFile working(output.parent_path() /
                             (output.filename().string() + std::string(PLAIN_TMP_SUFFIX)));
    core::EncryptionMetadata record = detail::decrypt_into(container, password, working, options);
    working.commit_to(output);
    return record;
}

core::EncryptionMetadata decrypt_stream_to_path(const fs::path& container,
                                                std::string_view password,
                                                const fs::path& output,
                                                core::ByteView account_key)
{
    DecryptOptions options;
    options.account_key = account_key;
    return decrypt_stream_to_path(container, password, output, options);
}

core::EncryptionMetadata
decrypt_to_stream(const fs::path& container, std::string_view password, int fd, const DecryptOptions& options)
{
    PlainTarget target;
    target.fd = fd;
    return read_container(container, password, target, options);
}

} // namespace engine
