#include "driver/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/progress.h"
#include "driver/report.h"
#include "join/fold.h"
#include "output/paths.h"
#include "output/query_copy.h"
#include "output/write_output_file.h"
#include "sys/error.h"
#include "sys/io.h"
#include "sys/scoped_fd.h"
#include "sys/threads.h"
#include "sys/warnings.h"
#include "text/characters.h"
#include "text/query.h"
#include "text/query_text.h"

namespace natjoin {
namespace {

constexpr char usage[] = "usage: natjoin QUERY_FILE OUTPUT_FILE";

// --help: the usage, then the format in brief.
constexpr char help[] = R"(usage: natjoin QUERY_FILE OUTPUT_FILE

Joins the tables of QUERY_FILE from left to right on their equally named
columns and writes OUTPUT_FILE: a copy of QUERY_FILE, two empty lines, then
the joined table as result(...), in the same format.

QUERY_FILE in brief:
  join(emp, dept)               the first line: the tables to join, in order

  emp(name char(8), dept int)   a block: the table's name and its columns,
  'ann', 10                     then a row a line: texts in single quotes,
  'bob', 20                     ints bare (0 to 2147483647)
                                an empty line ends the block
  The types are int and char(N). Only spaces and commas separate values:
  a text cannot hold a space, a comma or a parenthesis.

A QUERY_FILE of - is standard input; an OUTPUT_FILE of - is standard
output (a file named - is ./-).

Exit status: 0 when OUTPUT_FILE is written; 1 on an error, with one line on
standard output, where and why on standard error, and OUTPUT_FILE as it was.

  -h, --help   show this text
  --version    show the version

The whole format, and what natjoin keeps of a file it replaces: natjoin(1).)";

// A failure outside the query text: the path and the system's reason. An
// empty path (a shell variable that was never set) is named as such, where
// the system would say "No such file or directory" of nothing shown.
class file_failure : public error {
 public:
  // `then`: a further line of explanation, or empty.
  // `detail`: the whole explanation.
  file_failure(const char* message, std::string detail)
      : error(message, nullptr, std::move(detail)) {}
  file_failure(const char* message, const char* path, int reason, const std::string& then = {})
      : error(message, nullptr,
              (*path == '\0'
                   ? std::string(message == msg::cannot_write ? "the output" : "the query") +
                         " path is empty"
                   : std::string(path) + ": " + std::strerror(reason)) +
                  (then.empty() ? std::string() : "\nnatjoin: " + then)) {}
};

// Tells on standard error what writing the output file took, and throws
// when it failed.
void report_written(const char* path, const written_output& written, std::ostream& err) {
  for (const std::string& note : written.notes) err << "natjoin: " << note << '\n';
  err << std::flush;
  if (written.failure == 0) return;
  throw file_failure(msg::cannot_write, path, written.failure, written.damage);
}

// Writes the output file with the rows of `folded` streamed into it,
// saying in `doing` which part runs. The warnings of the fold's steps
// need their row counts: they are added once the rows are written, and
// where the writing stops short, only the warnings of the names are.
void write_streamed(const char* path, const query_text& query, const source_file& source,
                    fold& folded, const join_context& context, const file_calls& calls,
                    query_copy& head, warnings& warned, const reporter& report, std::ostream& err,
                    const char*& doing, progress& shown) {
  doing = "writing the output";
  shown.phase(doing);
  shown.watch(&folded);
  // The progress line reads the fold's counts: it lets go of them before
  // the fold goes, on every way out.
  const std::unique_ptr<progress, void (*)(progress*)> unwatch(
      &shown, [](progress* p) { p->watch(nullptr); });
  written_output written;
  try {
    written = write_output_file(path, query.text(), query.permissions(), source, folded, calls,
                                context.threads, head);
  } catch (...) {
    try {
      folded.add_name_warnings(warned);
    } catch (...) {  // the warnings are a courtesy: the failure is the answer
    }
    throw;
  }
  shown.stop();
  if (written.failure != 0) {
    folded.add_name_warnings(warned);
    report.print(warned);
    warned = warnings();                 // shown
    report_written(path, written, err);  // throws
  }
  // The output is in place: the run has succeeded, and what follows is a
  // courtesy that running out of memory does not undo.
  try {
    folded.add_warnings(warned);
    report.print(warned);
    report_written(path, written, err);
  } catch (const std::bad_alloc&) {
  }
  warned = warnings();
}

// Tells on standard error what was found of killed runs in `path`, and
// throws with `message` where a backup cannot put back what may be
// half-written: the file is then neither read nor written.
void report_repaired(const repair_outcome& repaired, const char* message, std::ostream& err) {
  for (const std::string& note : repaired.notes) err << "natjoin: " << note << '\n';
  err << std::flush;
  if (!repaired.refusal.empty()) throw file_failure(message, repaired.refusal);
}

// Whether the output at `path` is the terminal that the descriptor `fd`
// shows: a progress line drawn there would land among the output's rows.
bool is_terminal_of(const char* path, int fd) {
  const resolved_path output = resolve_path(path);
  struct stat written {};
  struct stat shown {};
  const int got = output.what == resolved_path::kind::descriptor
                      ? ::fstat(output.fd, &written)
                      : ::stat(output.path.c_str(), &written);
  return got == 0 && ::fstat(fd, &shown) == 0 && S_ISCHR(written.st_mode) &&
         S_ISCHR(shown.st_mode) && written.st_rdev == shown.st_rdev;
}

// --help and --version: a text on standard output that must arrive.
int print_info(std::string_view text, std::ostream& out, std::ostream& err) {
  errno = 0;
  out << text << '\n' << std::flush;
  if (out) return 0;
  const int reason = errno;
  err << "natjoin: cannot write to standard output";
  if (reason != 0) err << ": " << std::strerror(reason);
  err << '\n' << std::flush;
  return 1;
}

bool reads_as_a_query(const char* path);

// Whether an argument is written as an option is ("-o", "--output"); "-"
// alone is standard input or output.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// Warns of arguments after the second, and of an output path written as an
// option: natjoin takes none but --help and --version, and writes a file of
// that name.
void warn_of_arguments(std::span<const char* const> args, warnings& warned) {
  if (looks_like_option(args[2])) {
    warned.add(warning_kind::arguments, nullptr, [&] {
      return "the output file is named " + quoted(args[2]) +
             ": natjoin takes no options, and writes its output to the file that its second "
             "argument names (natjoin QUERY_FILE OUTPUT_FILE)";
    });
  }
  if (args.size() <= 3) return;
  warned.add(warning_kind::arguments, nullptr, [&] {
    std::string text = "arguments after the second are ignored:";
    for (std::size_t k = 3; k < args.size(); ++k) text += " " + quoted(args[k]);
    return text;
  });
}

// What a query file that cannot be read adds when the arguments are likely
// the cause: an option, or the two files swapped on a first run (the query
// named second, the output not yet there); empty otherwise.
std::string unread_query_cause(const char* query_path, const char* output_path, int reason) {
  if (looks_like_option(query_path)) {
    return "note: natjoin takes no options but --help and --version: natjoin QUERY_FILE "
           "OUTPUT_FILE";
  }
  if (reason == ENOENT && reads_as_a_query(output_path)) {
    return std::string("note: ") + output_path +
           " is a query file: are the arguments swapped? natjoin QUERY_FILE OUTPUT_FILE";
  }
  return {};
}

// Warns when the output is the query file under another name: the run
// writes the result after the query, in that file, as it may.
void warn_of_query_as_output(const char* query_path, const char* output_path, warnings& warned) {
  if (std::string_view(query_path) == output_path) return;
  warned.add(warning_kind::swapped_files, nullptr, [&] {
    return std::string(output_path) + " is the query file " + query_path +
           " under another name: the result is written after the query, in that file";
  });
}

// What natjoin writes before the result block of an output.
constexpr std::string_view before_result = "\n\n\nresult(";

// Whether the file at `path` reads as a query rather than an output: a
// regular file that begins with "join" and holds no result block. Read in
// pieces, whatever its size.
bool reads_as_a_query(const char* path) {
  // Only a regular file is opened: opening a device or a FIFO can do more
  // than read it.
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const scoped_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::vector<char> piece(std::size_t{1} << 20);
  std::string carried;  // the end of the last piece, where the marker may begin
  bool first = true;
  for (;;) {
    int error = 0;
    const std::size_t got = read_up_to(fd.get(), piece.data(), piece.size(), error);
    if (error != 0) return false;
    if (got == 0) return !first;
    std::string seen = carried + std::string(piece.data(), got);
    if (first) {
      std::string_view start(seen);
      if (start.starts_with(byte_order_mark)) start.remove_prefix(byte_order_mark.size());
      start.remove_prefix(std::min(start.find_first_not_of(' '), start.size()));
      if (!start.starts_with("join")) return false;
      first = false;
    }
    if (seen.find(before_result) != std::string::npos) return false;
    carried = seen.substr(seen.size() - std::min(seen.size(), before_result.size() - 1));
  }
}

// Warns when the query looks like natjoin's output (a block "result" after
// two empty lines) and the existing output like a query: the arguments are
// likely swapped, and the query is about to be replaced.
void warn_of_swapped_files(const join_line& line, std::string_view text, const char* query_path,
                           const char* output_path, warnings& warned) {
  if (line.result_block == nullptr) return;
  const auto at = static_cast<std::size_t>(line.result_block - text.data());
  if (at < 3 || text.substr(at - 3, 3) != before_result.substr(0, 3)) return;
  if (!reads_as_a_query(output_path)) return;
  warned.add(warning_kind::swapped_files, nullptr, [&] {
    return std::string(query_path) + " looks like natjoin's output and " + output_path +
           " like a query: are the arguments swapped? " + output_path + " is replaced all the same";
  });
}

// After the line of an error on standard output: the warnings so far, then
// where and why on standard error. The explanation is a courtesy, the line
// is the answer: a failure to give it changes nothing.
void explain(const error& e, const reporter& report, const warnings& warned) noexcept {
  try {
    report.print(warned);
    if (dynamic_cast<const file_failure*>(&e) != nullptr) {
      report.print_error(e.where().text);
    } else {
      report.print(e);
    }
  } catch (...) {
  }
}

// The same for memory that ran out while `doing`, or a join refused by the
// budget, which says how large it was.
void explain(const std::bad_alloc& e, const reporter& report, const warnings& warned,
             const char* doing) noexcept {
  try {
    report.print(warned);
    if (dynamic_cast<const too_large*>(&e) != nullptr) {
      report.print_error(e.what());
    } else {
      report.print_error(std::string("out of memory while ") + doing);
    }
  } catch (...) {
  }
}

}  // namespace

bool wants_colour(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  return is_live_terminal(fd);
}

int run(std::span<const char* const> args, std::ostream& out, std::ostream& err,
        const file_calls& calls, const terminal& tty) {
  const bool colour = tty.colour;
  if (args.size() == 2) {
    const std::string_view only = args[1];
    if (only == "--help" || only == "-h") return print_info(help, out, err);
    if (only == "--version") return print_info("natjoin " NATJOIN_VERSION, out, err);
  }
  if (args.size() < 3) {
    out << usage << '\n' << std::flush;
    const reporter report(err, "", "", colour);
    report.print_error(args.size() < 2 ? "missing QUERY_FILE and OUTPUT_FILE"
                                       : "missing OUTPUT_FILE");
    report.print_note("'natjoin --help' shows the format in brief");
    return 1;
  }
  // "-" is standard input as the query and standard output as the output,
  // as other tools take it: the paths of the process's own descriptors,
  // which are read and written through them (paths.h).
  const auto named = [](const char* arg, const char* dash) {
    return std::string_view(arg) == "-" ? dash : arg;
  };
  const char* const query_path = named(args[1], "/dev/stdin");
  const char* const output_path = named(args[2], "/dev/stdout");
  // Outside the handler's scope: a diagnostic points into the query text.
  std::unique_ptr<query_text> file;
  warnings warned;
  const char* doing = "reading the query";
  try {
    progress shown(err, tty.progress && !is_terminal_of(output_path, 2));
    const auto enter = [&](const char* what) {
      doing = what;
      shown.phase(what);
    };
    warn_of_arguments(args, warned);
    const std::size_t threads = usable_cores();
    // Where the query is its own output, runs that write it take turns from
    // before it is read. Before anything else, the output and the query get
    // back the bytes that a killed run left half-written in them; the
    // output first, so that no run waits on a lock while it holds one. No
    // write in place begins while the query is read.
    const scoped_fd lock(lock_for_writing(query_path, output_path));
    if (lock.get() < 0) report_repaired(repair_file(output_path), msg::cannot_write, err);
    scoped_fd reading;
    report_repaired(repair_file(query_path, lock.get(), &reading), msg::failed_expect, err);
    // A query that is its own output is read, never mapped: the run writes
    // its file in place.
    file = std::make_unique<query_text>(query_path, threads, lock.get() < 0);
    reading.reset();
    if (file->error() != 0) {
      // The empty text would fail on its join line, as an empty file does.
      throw file_failure(msg::failed_expect, query_path, file->error(),
                         unread_query_cause(query_path, output_path, file->error()));
    }
    if (lock.get() >= 0) warn_of_query_as_output(query_path, output_path, warned);
    source_file source = file->source();
    source.lock = lock.get();
    query_copy head(output_path, file->text(), file->permissions(), source, calls, threads);
    const join_context context{key_hasher::from_system(), memory_budget::from_system(), threads};
    tables registry;  // after `file`, whose text its tables view
    enter("loading the tables");
    const join_line line = load_query(file->text(), registry, warned, threads);
    warn_of_swapped_files(line, file->text(), query_path, output_path, warned);
    enter("joining");
    const reporter report(err, query_path, file->text(), colour);
    fold folded(registry, line, context, warned);
    write_streamed(output_path, *file, source, folded, context, calls, head, warned, report, err,
                   doing, shown);
    return 0;
  } catch (const error& e) {
    out << e.what() << '\n' << std::flush;
    explain(e, reporter(err, query_path, file ? file->text() : std::string_view{}, colour), warned);
  } catch (const std::bad_alloc& e) {
    out << msg::out_of_memory << '\n' << std::flush;
    explain(e, reporter(err, query_path, file ? file->text() : std::string_view{}, colour), warned,
            doing);
  }
  return 1;
}

}  // namespace natjoin
