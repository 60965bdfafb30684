/*
 * Stores numbered candidates as one line each in an append-only file and reads them back one at a
 * time by byte offset and sequence. A writer comes from create, is passed by reference to append
 * and is consumed by finish, which hands back the path and the record count. Until finish
 * succeeds, the writer's destructor removes whatever was created. Reading keeps no state between
 * calls: each one takes a cursor, starting at offset 0 and sequence 1, and returns the cursor to
 * pass next. The count from finish lets a reader tell a complete spool from one that was cut
 * short.
 */
#include "cli/analysis/spool.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/candidate_json.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::analysis {
namespace {

using Error = CandidateSpoolError;

constexpr std::size_t k_read_buffer = 8192;

Error io_error(int errnum) { return Error{Error::Io{std::strerror(errnum)}}; }

// "$TMPDIR" when it is set to an absolute path, else "/tmp".
std::string system_temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') {
    return tmpdir;
  }
  return "/tmp";
}

// Six characters of [a-z0-9] from the kernel's random source.
std::expected<std::string, int> random_suffix() {
  static constexpr std::string_view k_alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return std::unexpected(errno);
  }
  std::string out;
  for (unsigned char b : bytes) {
    // The remainder keeps the index inside the 36 characters: a byte of 37 gives index 1, the
    // letter b.
    out.push_back(k_alphabet[b % k_alphabet.size()]);
  }
  return out;
}

// A new ".tmpXXXXXX" file in `directory`, never an existing one.
std::expected<std::pair<platform::UniqueFd, std::string>, Error> create_spool_file(const std::string& directory) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) {
      return std::unexpected(io_error(suffix.error()));
    }
    std::string path = directory + "/.tmp" + *suffix;
    // O_EXCL turns a name already taken into EEXIST, which the loop answers with a fresh suffix;
    // any other error ends the attempts at once. O_APPEND puts each write at the file's current
    // end.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return std::pair{platform::UniqueFd(fd), std::move(path)};
    }
    if (errno != EEXIST) {
      return std::unexpected(io_error(errno));
    }
  }
  return std::unexpected(io_error(EEXIST));
}

// Reads up to and including the next line feed, at most limit + 1 bytes.
std::expected<std::string, Error> read_line(int fd, std::uint64_t offset) {
  std::string line;
  std::array<char, k_read_buffer> buffer{};
  // The one byte allowed beyond the limit lets the caller tell an oversized record from one that
  // just fits. The loop condition also keeps the requested size at 1 or more, so a pread result of
  // 0 means end of file.
  while (line.size() <= k_spool_record_limit) {
    const std::size_t want =
        std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(k_spool_record_limit + 1 - line.size()));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + line.size()));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(io_error(errno));
    }
    if (got == 0) {
      break;
    }
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    const std::size_t lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      // Bytes of the chunk after the line feed belong to later records and are dropped; the next
      // call reads them again from its own offset.
      line.append(chunk.substr(0, lf + 1));
      break;
    }
    line.append(chunk);
  }
  return line;
}

}  // namespace

// The members start from their default initializers, so the discard inside the assignment finds an
// empty path and deletes nothing.
CandidateSpoolWriter::CandidateSpoolWriter(CandidateSpoolWriter&& other) noexcept { *this = std::move(other); }

// The moved-from writer is left without a path, so its end deletes nothing.
CandidateSpoolWriter& CandidateSpoolWriter::operator=(CandidateSpoolWriter&& other) noexcept {
  if (this != &other) {
    // The target's own unfinished file has to go before its path is overwritten, or nothing would
    // remember to delete it.
    discard();
    record_count_ = other.record_count_;
    candidate_limit_ = other.candidate_limit_;
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    private_directory_ = std::move(other.private_directory_);
    persist_ = other.persist_;
    broken_ = other.broken_;
    // A moved-from string holds an unspecified value, so the paths are cleared explicitly.
    other.path_.clear();
    other.private_directory_.clear();
  }
  return *this;
}

CandidateSpoolWriter::~CandidateSpoolWriter() { discard(); }

void CandidateSpoolWriter::discard() noexcept {
  file_ = platform::UniqueFd();
  if (!persist_ && !path_.empty()) {
    ::unlink(path_.c_str());
    // rmdir removes only an empty directory, so it has to follow the unlink.
    if (!private_directory_.empty()) {
      ::rmdir(private_directory_.c_str());
    }
  }
  path_.clear();
  private_directory_.clear();
}

std::expected<CandidateSpoolWriter, CandidateSpoolError> candidate_spool_create(
    std::uint64_t candidate_limit, const std::optional<std::string>& directory) {
  if (candidate_limit == 0) {
    return std::unexpected(Error{Error::CandidateLimit{0}});
  }
  std::string private_directory;
  std::string where;
  if (directory) {
    where = *directory;
  } else {
    // mkdtemp makes the directory 0700 under a name nobody else holds, so
    // a shared temporary directory gives no one else a way in.
    std::string pattern = system_temporary_directory() + "/zorbek-spool-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(io_error(errno));
    }
    private_directory = pattern;
    where = pattern;
  }
  auto created = create_spool_file(where);
  if (!created) {
    // No writer owns the private directory yet, so this path has to remove it itself.
    if (!private_directory.empty()) {
      ::rmdir(private_directory.c_str());
    }
    return std::unexpected(std::move(created).error());
  }
  CandidateSpoolWriter writer;
  writer.candidate_limit_ = candidate_limit;
  writer.file_ = std::move(created->first);
  writer.path_ = std::move(created->second);
  writer.private_directory_ = std::move(private_directory);
  return writer;
}

std::expected<void, CandidateSpoolError> candidate_spool_append(CandidateSpoolWriter& writer,
                                                                const core::MutationCandidate& candidate) {
  if (writer.record_count_ >= writer.candidate_limit_) {
    return std::unexpected(Error{Error::CandidateLimit{writer.candidate_limit_}});
  }
  if (candidate.sequence != writer.record_count_ + 1) {
    return std::unexpected(Error{Error::SequenceMismatch{writer.record_count_ + 1, candidate.sequence}});
  }
  // The size is settled before any byte is written, so a refused candidate leaves the file
  // unchanged and the writer still usable.
  ZORBEK_TRY_ASSIGN(const std::uint64_t size, candidate_spool_record_size(candidate));
  if (writer.broken_) {
    return std::unexpected(Error{Error::Io{"an earlier write to the spool failed part way"}});
  }
  std::string line;
  line.reserve(static_cast<std::size_t>(size));
  json::Writer w(line);
  core::candidate_to_json(w, candidate);
  std::ignore = w.finish();  // a string writer never fails
  line.push_back('\n');
  json::FdSink sink(writer.file_.get());
  if (auto written = sink.write(line); !written) {
    // Part of the line may already be in the file, and a later append would join its record to
    // that fragment.
    writer.broken_ = true;
    return std::unexpected(Error{Error::Io{written.error().message()}});
  }
  writer.record_count_ = candidate.sequence;
  return {};
}

std::expected<CandidateSpool, CandidateSpoolError> candidate_spool_finish(CandidateSpoolWriter writer) {
  if (writer.broken_) {
    return std::unexpected(Error{Error::Io{"an earlier write to the spool failed part way"}});
  }
  if (::fsync(writer.file_.get()) != 0) {
    return std::unexpected(io_error(errno));  // the writer's end deletes the file
  }
  // Closed explicitly so that a close error is reported while the file can still be deleted.
  if (auto closed = writer.file_.close(); !closed) {
    return std::unexpected(io_error(closed.error()));
  }
  // Set only after flush and close have both succeeded. The writer was taken by value and is
  // destroyed on return; this flag makes its discard leave the file and any private directory in
  // place.
  writer.persist_ = true;
  return CandidateSpool{util::decode_utf8_lossy(writer.path_), writer.record_count_};
}

std::expected<std::optional<LoadedSpoolRecord>, CandidateSpoolError> candidate_spool_read_at(
    const CandidateSpool& spool, const CandidateSpoolCursor& cursor) {
  // Sequences start at 1; a 0 would wrap around in the subtraction below.
  if (cursor.sequence == 0) {
    return std::unexpected(Error{Error::SequenceMismatch{1, 0}});
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the file type check then rejects.
  // O_NOFOLLOW refuses a symbolic link as the last path component.
  platform::UniqueFd file(::open(spool.text.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    return std::unexpected(io_error(errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return std::unexpected(io_error(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Error{Error::Io{"spool is not a regular file"}});
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (cursor.offset > length) {
    return std::unexpected(Error{Error::InvalidOffset{cursor.offset}});
  }
  // A record starts either at offset 0 or right after a line feed, so the preceding byte shows
  // whether the cursor sits on a boundary.
  if (cursor.offset > 0) {
    char before = 0;
    const ssize_t got = ::pread(file.get(), &before, 1, static_cast<off_t>(cursor.offset - 1));
    if (got < 0) {
      return std::unexpected(io_error(errno));
    }
    if (got != 1 || before != '\n') {
      return std::unexpected(Error{Error::InvalidOffset{cursor.offset}});
    }
  }
  const std::uint64_t read = cursor.sequence - 1;
  // With 3 candidates, a cursor at the end with sequence 4 has read them all and yields nullopt;
  // sequence 3 gives EndedEarly with 2 read, and sequence 5 a SequenceMismatch.
  if (cursor.offset == length) {
    if (read == spool.candidates) {
      return std::nullopt;
    }
    if (read < spool.candidates) {
      return std::unexpected(Error{Error::EndedEarly{spool.candidates, read}});
    }
    return std::unexpected(Error{Error::SequenceMismatch{spool.candidates, read}});
  }
  ZORBEK_TRY_ASSIGN(std::string line, read_line(file.get(), cursor.offset));
  // The offset was below the length just measured, so an empty line means the file shrank in
  // between.
  if (line.empty()) {
    return std::unexpected(Error{Error::EndedEarly{spool.candidates, read}});
  }
  // Tested before the missing line feed, since a line cut off at the limit usually lacks one too
  // and would be reported as an early end.
  if (line.size() > k_spool_record_limit) {
    return std::unexpected(Error{Error::RecordTooLarge{k_spool_record_limit}});
  }
  if (line.back() != '\n') {
    return std::unexpected(Error{Error::EndedEarly{spool.candidates, read}});
  }
  // Taken while the line feed is still counted: a 120-byte line read at offset 0 puts the next
  // cursor at offset 120.
  const std::uint64_t consumed = line.size();
  line.pop_back();
  json::TextReader reader(line);
  auto parsed = core::deserialize_mutation_candidate(reader);
  json::Result<void> rest = parsed ? reader.finish() : json::Result<void>{};
  if (!parsed || !rest) {
    const json::ReadError& error = !parsed ? parsed.error() : rest.error();
    return std::unexpected(Error{Error::Corrupt{error.render()}});
  }
  if (parsed->sequence != cursor.sequence) {
    return std::unexpected(Error{Error::SequenceMismatch{cursor.sequence, parsed->sequence}});
  }
  // A well-formed record beyond the finished count is refused, so extra lines added to the file
  // are not returned as candidates.
  if (cursor.sequence > spool.candidates) {
    return std::unexpected(Error{Error::SequenceMismatch{spool.candidates, cursor.sequence}});
  }
  return LoadedSpoolRecord{std::move(*parsed), CandidateSpoolCursor{cursor.offset + consumed, cursor.sequence + 1}};
}

}  // namespace zorbek::cli::analysis
