// natjoin-csv, run as a user runs it: CSV files made query files, as they
// come from data sets; the result of an output file made CSV and read back
// by other CSV readers; the command line as other tools read theirs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_support.h"

namespace natjoin {
namespace {

using namespace e2e;

// CSV files made query files: quoting as RFC 4180 and spreadsheets write it,
// the types and widths decided, the names taken from the files and headers.
TEST(Bridge, ImportWritesTheQueryFileOfItsCsvFiles) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* script;
    const char* query;  // the query file written to q
  } cases[] = {
      {"quotes, CR LF and a byte-order mark",
       {{"emp.csv", "\xef\xbb\xbfname,dept\r\n\"ann\",10\r\n\"c\"\"d\",20\r\n"},
        {"dept.csv", "dept,title\n10,sales\n20,\"r&d\"\n"}},
       "\"$C\" import emp.csv dept.csv -o q",
       "join(emp, dept)\n\nemp(name char(3), dept int)\n'ann', 10\n'c\"d', 20\n\n"
       "dept(dept int, title char(5))\n10, 'sales'\n20, 'r&d'\n"},
      {"ints as natjoin writes them, and texts that only look like them",
       {{"t.csv", "a,b,c,d\n0,007,2147483647,x\n12,1,2147483648,\n"}},
       "\"$C\" import t.csv -o q",
       "join(t)\n\nt(a int, b char(3), c char(10), d char(1))\n0, '007', '2147483647', 'x'\n"
       "12, '1', '2147483648', ''\n"},
      {"no header, a last line without a line feed",
       {{"t.csv", "1,x\n2,y"}},
       "\"$C\" import --no-header t.csv -o q",
       "join(t)\n\nt(c1 int, c2 char(1))\n1, 'x'\n2, 'y'\n"},
      {"names made valid and repeats numbered",
       {{"my data.csv", "my id,2nd,id,id\n1,2,3,4\n"}},
       "\"$C\" import --fix-names 'my data.csv' -o q",
       "join(my_data)\n\nmy_data(my_id int, _2nd int, id int, id_2 int)\n1, 2, 3, 4\n"},
      {"replaced bytes and dropped rows",
       {{"t.csv", "a,b\n\"x y\",1\n\"p\nq\",2\nshort\n"}},
       "\"$C\" import --replace space=_ --replace newline=/ --drop-bad-rows t.csv -o q",
       "join(t)\n\nt(a char(3), b int)\n'x_y', 1\n'p/q', 2\n"},
      {"the largest int is an int",
       {{"t.csv", "a\n2147483647\n"}},
       "\"$C\" import t.csv -o q",
       "join(t)\n\nt(a int)\n2147483647\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    for (const auto& [name, text] : c.files) spit(work / name.c_str(), text);
    const outcome got = run_script(work / "", c.script);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(slurp(work / "q"), c.query);
  }
}

// CSV files as real data sets hold them, each read as meant, and what was
// changed on the way said on standard error: other encodings, line ends and
// separators, lines above the header, short records, names natjoin would
// read otherwise, a column that one file makes text, and inputs that
// cannot be read twice.
TEST(Bridge, ImportReadsFilesAsTheyCome) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string csv;  // t.csv
    const char* script;
    const char* query;  // the query file written to q
    const char* err;    // in standard error
  } cases[] = {
      {"UTF-16LE with a byte-order mark", "\xFF\xFEn\0,\0b\0\r\0\n\0\xE9\0,\0\x31\0\r\0\n\0"s,
       "\"$C\" import t.csv -o q", "join(t)\n\nt(n char(2), b int)\n'\xC3\xA9', 1\n",
       "t.csv: read as UTF-16LE, as its byte-order mark says"},
      {"UTF-16BE with a byte-order mark", "\xFE\xFF\0n\0\n\0x\0\n"s, "\"$C\" import t.csv -o q",
       "join(t)\n\nt(n char(1))\n'x'\n", "read as UTF-16BE"},
      {"UTF-32LE with a byte-order mark", "\xFF\xFE\0\0n\0\0\0\n\0\0\0\x37\0\0\0"s,
       "\"$C\" import t.csv -o q", "join(t)\n\nt(n int)\n7\n", "read as UTF-32LE"},
      {"Windows-1252 named", "n\n\x93hi\x94\n", "\"$C\" import --encoding=WINDOWS-1252 t.csv -o q",
       "join(t)\n\nt(n char(8))\n'\xE2\x80\x9Chi\xE2\x80\x9D'\n", ""},
      {"a carriage return alone ends a record", "name\r1\rann\r", "\"$C\" import t.csv -o q",
       "join(t)\n\nt(name char(3))\n'1'\n'ann'\n", ""},
      {"CR CR LF is one line end", "a,b\r\r\n1,2\r\r\n", "\"$C\" import t.csv -o q",
       "join(t)\n\nt(a int, b int)\n1, 2\n", ""},
      {"tabs sensed from the header", "a\tb\n1\tx\n", "\"$C\" import t.csv -o q",
       "join(t)\n\nt(a int, b char(1))\n1, 'x'\n",
       "t.csv: read with tab between fields, the one separator its header holds"},
      {"semicolons and decimal commas", "a;b\n1,5;2\n",
       "\"$C\" import --replace comma=. t.csv -o q", "join(t)\n\nt(a char(3), b int)\n'1.5', 2\n",
       "column 'a': 1 comma replaced by '.'"},
      {"a delimiter named", "a|b,c\n1|x,y\n",
       "\"$C\" import --delimiter '|' --replace 'comma=;' --fix-names t.csv -o q",
       "join(t)\n\nt(a int, b_c char(3))\n1, 'x;y'\n", ""},
      {"a replacement of two bytes counts two in the width", "a\n\"x y\"\n",
       "\"$C\" import --replace space=\xC2\xB7 t.csv -o q",
       "join(t)\n\nt(a char(4))\n'x\xC2\xB7y'\n", "1 space replaced by '\xC2\xB7'"},
      {"a count line above the header, short rows filled", "2\na,b\n1,2\n3\n",
       "\"$C\" import --skip-lines 1 --missing=0 t.csv -o q",
       "join(t)\n\nt(a int, b int)\n1, 2\n3, 0\n", "1 row of too few fields filled with '0'"},
      {"a header short of a name", "a,b\nr1,1,2\nr2,3,4\n",
       "\"$C\" import --no-header --skip-lines 1 t.csv -o q",
       "join(t)\n\nt(c1 char(2), c2 int, c3 int)\n'r1', 1, 2\n'r2', 3, 4\n", ""},
      {"a missing value that is no int makes the column text", "a,b\n1,2\n3\n",
       "\"$C\" import --missing NA t.csv -o q", "join(t)\n\nt(a int, b char(2))\n1, '2'\n3, 'NA'\n",
       "t.csv: column 'b' is char(2), where the value 'NA' that --missing gives a field of line 3 "
       "is no int"},
      {"empty lines skipped and counted, \"\" an empty text", "a\n1\n\n\"\"\n\n",
       "\"$C\" import t.csv -o q", "join(t)\n\nt(a char(1))\n'1'\n''\n",
       "t.csv: 2 empty lines skipped"},
      {"empty lines skipped and counted", "a,b\n1,2\n\n3,4\n\n", "\"$C\" import t.csv -o q",
       "join(t)\n\nt(a int, b int)\n1, 2\n3, 4\n", "t.csv: 2 empty lines skipped"},
      {"counts of the rows written, not of those dropped",
       "a,b\n\"x y\",\"p q\"\n\"x y\",\"p(q\"\n",
       "\"$C\" import --replace space=_ --drop-bad-rows t.csv -o q",
       "join(t)\n\nt(a char(3), b char(3))\n'x_y', 'p_q'\n",
       "column 'a': 1 space replaced by '_'\nnatjoin-csv: t.csv: column 'b': 1 space replaced"},
      {"a file named result renamed, and listed", "a\n1\n",
       "cp t.csv result.csv && \"$C\" import --fix-names result.csv -o q",
       "join(_result)\n\n_result(a int)\n1\n", "result.csv: table 'result' named '_result'"},
      {"a header name renamed, and listed", "my id\n1\n", "\"$C\" import --fix-names t.csv -o q",
       "join(t)\n\nt(my_id int)\n1\n", "t.csv:1:1: column 'my id' named 'my_id'"},
      {"a column shared with a file where it is text", "id,x\n7,a\n",
       "printf 'id\\n1\\n007\\n' > u.csv && \"$C\" import t.csv u.csv -o q",
       "join(t, u)\n\nt(id char(1), x char(1))\n'7', 'a'\n\nu(id char(3))\n'1'\n'007'\n",
       "t.csv: column 'id' is char(1), as in u.csv, where its value '007' at u.csv:3:1 is no int"},
      {"a column with no value takes the type of the others", "id\n",
       "printf 'id\\n1\\n' > u.csv && \"$C\" import t.csv u.csv -o q",
       "join(t, u)\n\nt(id int)\n\nu(id int)\n1\n", ""},
      {"standard input, named", "a\n1\n", "\"$C\" import --name t - < t.csv > q",
       "join(t)\n\nt(a int)\n1\n", ""},
      {"a pipe", "a,b\n1,2\n", "cat t.csv | \"$C\" import --name p - -o q",
       "join(p)\n\np(a int, b int)\n1, 2\n", ""},
      {"a process substitution", "a\n1\n", "\"$C\" import --name=s <(cat t.csv) -oq",
       "join(s)\n\ns(a int)\n1\n", ""},
      {"options after --", "a\n1\n", "cp t.csv ./-x.csv && \"$C\" import -o q -- -x.csv",
       "join(-x)\n\n-x(a int)\n1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    spit(work / "t.csv", c.csv);
    const outcome got = run_script(work / "", c.script);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(slurp(work / "q"), c.query);
    EXPECT_THAT(got.err, ::testing::HasSubstr(c.err));
  }
}

// A file of some megabytes is read in pieces on every processor. Wherever
// the cuts fall (inside a quoted field that runs over many lines, say),
// the query file, the summary and the first refusal and its line are those
// of a run on one processor.
TEST(Bridge, ImportOnEveryProcessorAsOnOne) {
  // Records of ints, texts, quotes, CR LF, spaces, rows of too few fields
  // (with `short_rows`), and a quoted line break every thousand records;
  // quoted lines up to the next multiple of `long_field` bytes at the
  // middle; `late` appended at the end.
  const auto csv = [](bool short_rows, std::size_t long_field, const std::string& late) {
    std::string text = "id,name,note,n\r\n";
    for (std::size_t k = 0; text.size() < (std::size_t{3} << 20); ++k) {
      const std::string n = std::to_string(k);
      text += n + ",name" + n + ",";
      if (k % 1000 == 7) {
        text += "\"two\nlines " + n + "\"";
      } else if (k % 13 == 0) {
        text += "\"say \"\"" + n + "\"\"\"";
      } else {
        text += "a note " + n;
      }
      text += k % 29 == 0 ? ",x\r\n" : "," + std::to_string(k % 1000) + "\n";
      if (short_rows && k % 101 == 0) text += "short\n";
      if (k == 40000 && long_field > 0) {
        text += "0,x,\"";
        while (text.size() % long_field != 0) text += "line of a long field\n";
        text += "\",1\n";
      }
    }
    return text + late;
  };
  const struct {
    const char* name;
    std::string text;
    const char* options;
  } cases[] = {
      {"cuts between records", csv(true, 0, ""),
       "--replace space=_ --replace newline=/ --drop-bad-rows"},
      {"cuts inside a quoted field", csv(true, std::size_t{1} << 20, ""),
       "--replace space=_ --replace newline=/ --drop-bad-rows"},
      {"a refusal in the last piece", csv(false, 0, "1,a,b(c,1\n"),
       "--replace space=_ --replace newline=/"},
      {"a record of too few fields in the last piece", csv(false, 0, "1,a,b\n"),
       "--replace space=_ --replace newline=/"},
      // u.csv's id is int; t.csv's last record makes it text, and the note
      // names that record's line, counted in its piece.
      {"a shared column made text in the last piece", csv(false, 0, "1x,a,b,1\n"),
       "--replace space=_ --replace newline=/ u.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    spit(work / "t.csv", c.text);
    spit(work / "u.csv", "id\n5\n");
    const std::string import = std::string("\"$C\" import ") + c.options + " t.csv -o ";
    const outcome all = run_script(work / "", import + "all.q");
    const outcome one = run_script(work / "", "taskset -c 0 " + import + "one.q");
    EXPECT_EQ(all.out, one.out);
    EXPECT_EQ(all.err, one.err);
    EXPECT_EQ(all.status, one.status);
    EXPECT_EQ(fs::exists(work / "all.q"), fs::exists(work / "one.q"));
    if (fs::exists(work / "one.q")) {
      EXPECT_TRUE(slurp(work / "all.q") == slurp(work / "one.q"));
    }
  }
}

// A value or a name a query file cannot hold stops the import before a byte
// is written: one line on standard output, the place and the option that
// would take it on standard error, the output as it was.
TEST(Bridge, ImportRefusesWhatAQueryFileCannotHold) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string csv;
    const char* options;
    const char* out;
    const char* err;
  } cases[] = {
      {"a space", "a,b\nx,1\n\"x y\",2\n", "", "csv: value cannot be held\n",
       "t.csv:3:1: error: the value 'x y' of column 'a' holds a space, which a text of a query "
       "file cannot hold; --replace space=_ replaces it, --drop-bad-rows drops such rows\n"
       "\"x y\",2\n^\n"},
      {"a comma", "a\n\"x,y\"\n", "", "csv: value cannot be held\n", "--replace 'comma=;'"},
      {"a line break", "a\n\"x\ny\"\n", "", "csv: value cannot be held\n", "--replace newline=_"},
      {"too many fields", "a,b\n1,2,3\n", "", "csv: value cannot be held\n",
       "t.csv:2:1: error: 3 fields where the header has 2: if lines stand above the header, "
       "--skip-lines N passes them; if the header lacks names, --no-header --skip-lines 1 names "
       "the columns c1, c2, ...; --drop-bad-rows drops such records"},
      {"a column name", "a b,c\n1,2\n", "", "csv: bad name\n",
       "t.csv:1:1: error: 'a b' is no column name"},
      {"a repeated name", "a,a\n1,2\n", "", "csv: bad name\n", "--fix-names numbers the repeats"},
      {"a keyword", "join,b\n1,2\n", "", "csv: bad name\n", "'join' is no column name"},
      {"an empty file", "", "", "csv: bad name\n", "t.csv:1:1: error: the file is empty"},
      {"UTF-16 without its byte-order mark", "a\0,\0b\0\n\0"s, "", "csv: cannot read input file\n",
       "t.csv:1:1: error: the file has the NUL bytes of UTF-16LE without its byte-order mark; "
       "--encoding UTF-16LE reads it"},
      {"UTF-32 without its byte-order mark", "\0\0\0a\0\0\0\n"s, "",
       "csv: cannot read input file\n", "--encoding UTF-32BE reads it"},
      {"a byte that is no UTF-8", "name,n\n\"caf\xE9\",1\n", "", "csv: cannot read input file\n",
       "t.csv:2:5: error: the byte 0xE9 is no part of a UTF-8 character: the file is likely "
       "Windows-1252 or Latin-1; --encoding WINDOWS-1252 reads it, --drop-bad-rows drops such "
       "rows\n\"caf\\xe9\",1\n    ^\n"},
      {"an encoding iconv does not know", "a\n", "--encoding NOSUCH",
       "csv: cannot read input file\n", "the encoding 'NOSUCH' is none the C library converts"},
      {"a quote never closed, in the middle", "a,b\n1,\"x\n2,y\n3,z\n", "",
       "csv: cannot read input file\n",
       "t.csv:2:3: error: the quote that opens this field is never closed"},
      {"a quote never closed, at the end", "a\n\"x", "--drop-bad-rows",
       "csv: cannot read input file\n", "t.csv:2:1: error: the quote that opens this field"},
      {"a table named result", "a\n1\n", "--name result", "csv: bad name\n",
       "'result' is no table name: the join line reads it as the join so far; --name NAME before "
       "the file names its table, --fix-names makes a name of it"},
      {"a header name with a line break", "\"a\nb\",c\n1,2\n", "", "csv: bad name\n",
       "t.csv:1:1: error: 'a\\nb' is no column name: it holds a line break"},
      {"several separators and no comma", "a;b|c\n", "", "csv: cannot read input file\n",
       "--delimiter ';' or --delimiter '|' reads the file"},
      {"a record of too few fields", "a,b,c\n1,2\n", "", "csv: value cannot be held\n",
       "t.csv:2:1: error: 2 fields where the header has 3: --missing VALUE fills the absent "
       "fields; --drop-bad-rows drops such records"},
      {"a count line above the header", "3\na,b,c\n1,2,3\n", "", "csv: bad name\n",
       "if lines stand above the header (the record after it has 3 fields), --skip-lines N "
       "passes them"},
      {"a decimal comma", "a;b\n1,5;2\n", "", "csv: value cannot be held\n",
       "--replace comma=. replaces it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    spit(work / "t.csv", c.csv);
    spit(work / "q", "old");
    const outcome got =
        run_script(work / "", std::string("\"$C\" import ") + c.options + " t.csv -o q");
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.status, 1);
    EXPECT_THAT(got.err, ::testing::HasSubstr(c.err));
    EXPECT_EQ(slurp(work / "q"), "old");
  }
  const scoped_dir work;
  spit(work / "a.csv", "x\n1\n");
  fs::create_directory(work / "d");
  spit(work / "d" / "a.csv", "y\n2\n");
  const outcome clash = run_script(work / "", "\"$C\" import a.csv d/a.csv");
  EXPECT_EQ(clash.out, "csv: bad name\n");
  EXPECT_THAT(clash.err, ::testing::HasSubstr("another file gives the table name 'a'"));
  const outcome missing = run_script(work / "", "\"$C\" import none.csv");
  EXPECT_EQ(missing.out, "csv: cannot read input file\n");
}

// The result of an output file as CSV, in a pipe from CSV files and back;
// a block of the query named result is not taken for the result.
TEST(Bridge, ExportWritesTheResultAsCsv) {
  const scoped_dir work;
  spit(work / "emp.csv", "name,dept\nann,10\nbob,20\n\"c\"\"d\",10\n");
  spit(work / "dept.csv", "dept,title\n10,sales\n20,research\n");
  const outcome piped = run_script(
      work / "", "\"$C\" import emp.csv dept.csv | \"$N\" - - | \"$C\" export - -o r.csv");
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(slurp(work / "r.csv"),
            "dept,name,title\r\n10,ann,sales\r\n20,bob,research\r\n10,\"c\"\"d\",sales\r\n");

  spit(work / "q", "join(result, x)\n\n\nresult(a int)\n1\n\nx(a int, b char(2))\n1, 'yy'\n");
  ASSERT_EQ(run_script(work / "", "\"$N\" q o").status, 0);
  const outcome got = run_script(work / "", "\"$C\" export o");
  EXPECT_EQ(got.out, "a,b\r\n1,yy\r\n");
  EXPECT_EQ(got.status, 0);

  spit(work / "not", "join(a)\n");
  const outcome refused = run_script(work / "", "\"$C\" export not -o r.csv");
  EXPECT_EQ(refused.out, "csv: not an output file\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(slurp(work / "r.csv"),
            "dept,name,title\r\n10,ann,sales\r\n20,bob,research\r\n10,\"c\"\"d\",sales\r\n");
}

// Where export finds the result of an output file: after two empty lines,
// past every block of the query named result, wherever its input's reads
// cut it (1 MiB and more at a time).
TEST(Bridge, ExportFindsTheResultWhereverItStands) {
  const std::string big_false_block = [] {
    std::string rows;
    while (rows.size() < (std::size_t{3} << 20)) rows += "'" + std::to_string(rows.size()) + "'\n";
    return "join(result)\n\n\nresult(z char(9))\n" + rows + "\n";
  }();
  const struct {
    const char* name;
    std::string input;
    std::string csv;  // empty: refused as no output file
  } cases[] = {
      {"a last row without a line feed", "join(a)\n\n\nresult(a int, b char(2))\n1,'x'\n2,'y'",
       "a,b\r\n1,x\r\n2,y\r\n"},
      {"at the very start", "\n\nresult(a int)\n7\n", "a\r\n7\r\n"},
      {"one empty line starts no result", "join(a)\n\nresult(a int)\n1\n\n\nresult(b int)\n2\n",
       "b\r\n2\r\n"},
      {"three empty lines", "j\n\n\n\nresult(b int)\n2\n", "b\r\n2\r\n"},
      {"a header that is none, then the result", "j\n\n\nresult(b)\n\n\nresult(b int)\n2\n",
       "b\r\n2\r\n"},
      {"a block of the query named result, past the buffers",
       big_false_block + "\n\nresult(a int)\n5\n", "a\r\n5\r\n"},
      {"double quotes in texts and names", "j\n\n\nresult(a\"b char(3))\n'x\"y'\n",
       "\"a\"\"b\"\r\n\"x\"\"y\"\r\n"},
      {"a result with an empty line at its end", "j\n\n\nresult(a int)\n1\n\n", ""},
      {"a row of more values than the header", "j\n\n\nresult(a int)\n1,2\n", ""},
      {"a row of fewer values", "j\n\n\nresult(a int, b int)\n1\n", ""},
      {"a text without its quotes", "j\n\n\nresult(a char(1))\nx\n", ""},
      {"no result", "join(a)\n\nresult(a int)\n1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    spit(work / "out", c.input);
    const outcome got = run_script(work / "", "\"$C\" export out -o r.csv");
    // A pipe cannot take bytes back: it gets the result alone, or nothing.
    const outcome piped = run_script(work / "", "\"$C\" export out 2>/dev/null | cat > p.csv");
    if (c.csv.empty()) {
      EXPECT_EQ(got.out, "csv: not an output file\n");
      EXPECT_EQ(got.status, 1);
      EXPECT_FALSE(fs::exists(work / "r.csv"));
      EXPECT_EQ(slurp(work / "p.csv"), "csv: not an output file\n");
    } else {
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.status, 0) << got.err;
      // Compared whole, not printed: a wrong output may be megabytes.
      EXPECT_TRUE(slurp(work / "r.csv") == c.csv);
      EXPECT_TRUE(slurp(work / "p.csv") == c.csv);
    }
  }
  // A mark cut by the first read, at every place.
  for (std::size_t shift = 0; shift < 12; ++shift) {
    SCOPED_TRACE(shift);
    const scoped_dir work;
    const std::string head = "j\n" + std::string((std::size_t{1} << 20) - 12 + shift - 2, 'x');
    spit(work / "out", head + "\n\n\nresult(a int)\n1\n");
    const outcome got = run_script(work / "", "\"$C\" export out -o r.csv");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(slurp(work / "r.csv"), "a\r\n1\r\n");
  }
  // Line numbers in messages count the query's lines too.
  const scoped_dir work;
  spit(work / "out", "j\n\n\nresult(a int)\n1\n1,2\n");
  EXPECT_EQ(run_script(work / "", "\"$C\" export out").err,
            "natjoin-csv: out:6:1: error: a row of the result that its header does not describe\n"
            "1,2\n^\n");
}

// The command line as other tools read theirs: a usage error on standard
// error with status 2 and nothing on standard output, each verb's --help,
// "--opt=value", "-oFILE" and "--".
TEST(Bridge, CommandLineAsOtherToolsHaveIt) {
  const struct {
    const char* script;
    int status;
    const char* out;  // standard output begins so
    const char* err;  // in standard error
  } cases[] = {
      {"\"$C\"", 2, "", "natjoin-csv: error: missing import or export\nusage: natjoin-csv import"},
      {"\"$C\" frob", 2, "", "unknown verb 'frob'"},
      {"\"$C\" import", 2, "", "natjoin-csv: error: missing CSV_FILE\n"},
      {"\"$C\" import --bogus t.csv", 2, "", "unknown option '--bogus'"},
      {"\"$C\" import -x t.csv", 2, "", "unknown option '-x'"},
      {"\"$C\" import t.csv --delimiter", 2, "", "--delimiter lacks its value"},
      {"\"$C\" import --delimiter ab t.csv", 2, "", "--delimiter takes one character"},
      {"\"$C\" import --replace space=ab t.csv", 2, "", "--replace takes FROM=TO"},
      {"\"$C\" import --replace space=, t.csv", 2, "", "--replace takes FROM=TO"},
      {"\"$C\" import --missing 'a b' t.csv", 2, "", "--missing takes a value a text can hold"},
      {"\"$C\" import --skip-lines x t.csv", 2, "", "--skip-lines takes a count of lines"},
      {"\"$C\" import t.csv --name t", 2, "", "--name names no CSV_FILE after it"},
      {"\"$C\" import - - < t.csv", 2, "", "standard input (-) is read once"},
      {"\"$C\" export", 2, "", "missing OUTPUT_FILE\nusage: natjoin-csv export"},
      {"\"$C\" export a b", 2, "", "export takes one OUTPUT_FILE"},
      {"\"$C\" export -o", 2, "", "-o lacks its value"},
      {"\"$C\" import --help", 0, "usage: natjoin-csv import [OPTION]... CSV_FILE...\n", ""},
      {"\"$C\" export --help", 0, "usage: natjoin-csv export [-o CSV_FILE] OUTPUT_FILE\n", ""},
      {"\"$C\" --help", 0, "usage: natjoin-csv import", ""},
      {"\"$C\" import --output=q1 t.csv && \"$C\" import -oq2 t.csv && cmp q1 q2", 0, "", ""},
      {"\"$C\" import t.csv -o q && \"$N\" q o && \"$C\" export -o r.csv -- o && cat r.csv", 0,
       "a\r\n1\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const scoped_dir work;
    spit(work / "t.csv", "a\n1\n");
    const outcome got = run_script(work / "", c.script);
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(got.out.starts_with(c.out)) << got.out;
    if (c.status == 2) {
      EXPECT_EQ(got.out, "");
    }
    EXPECT_THAT(got.err, ::testing::HasSubstr(c.err));
  }
}

// The round trip, CSV files to natjoin and back, read by two CSV readers
// that are not natjoin-csv's: Python's csv module and sqlite3's .import
// give back the rows of each file as they were, a one-column table of
// empty texts included, where a blank line would be no record.
TEST(Bridge, RoundTripThroughOtherCsvReaders) {
  if (std::system("command -v python3 >/dev/null && command -v sqlite3 >/dev/null") != 0) {
    GTEST_SKIP() << "python3 or sqlite3 is not installed";
  }
  const char* const files[] = {
      "a,b,c\n1,x,007\n2,\"say\"\"hi\"\"\",\n3,O'Brien,\xC3\xA9t\xC3\xA9\n2147483647,\"\",0\n",
      "only\n\"\"\nx\n\"\"\n",
      "n\n1\n2\n",
  };
  // Each reader prints the rows it reads as a Python list, one a line.
  const char* const check =
      "python3 -c 'import csv,sys; [print(r) for r in csv.reader(open(sys.argv[1], "
      "newline=\"\"))]' "
      "\"$1\" > py.txt && "
      "sqlite3 :memory: '.mode csv' \".import $1 t\" '.mode list' '.separator \"|\"' "
      "'.headers on' 'select * from t' | python3 -c 'import sys; "
      "[print(l.rstrip(\"\\n\").split(\"|\")) "
      "for l in sys.stdin]' > sq.txt";
  for (const char* text : files) {
    SCOPED_TRACE(text);
    const scoped_dir work;
    spit(work / "t.csv", text);
    spit(work / "check.sh", check);
    const outcome got = run_script(
        work / "",
        "\"$C\" import t.csv | \"$N\" - - | \"$C\" export - -o r.csv && bash check.sh t.csv && "
        "mv py.txt want_py.txt && mv sq.txt want_sq.txt && bash check.sh r.csv");
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(slurp(work / "py.txt"), slurp(work / "want_py.txt"));
    EXPECT_EQ(slurp(work / "sq.txt"), slurp(work / "want_sq.txt"));
    EXPECT_NE(slurp(work / "py.txt").value_or(""), "");
  }
}

}  // namespace
}  // namespace natjoin
