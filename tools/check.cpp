// check: a read-only consistency check of a base (tools/checker.h says what
// it finds). The base is opened for reading only, so read permission is
// enough and nothing is created. It reads the status, both tables and the
// files' lengths under a read lock of the status region with P.SDA and P.SHA
// open shared, lets them go, and analyses the messages that status counts
// without holding anything (a message added meanwhile lies beyond them), so
// a writer waits only for those first reads. It never writes.
#include <iostream>
#include <new>

#include "tools/base_access.h"
#include "tools/checker.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/text.h"

namespace mbtool {
namespace {

using msgbase::BaseFile;

// Runs the analysis over a snapshot of the base. Throws CantCheck.
void run_check(Checker& checker) {
  TableFile data_table, header_table;
  checker.analyse_snapshot(data_table, header_table);
}

}  // namespace

int cmd_check(const Args& args) {
  bool json = false;
  Args operands;
  if (const auto done = parse_command("check", args, {cli::flag("json", 'j', &json)}, operands)) {
    return *done;
  }
  msgbase::OpenBase base;
  if (const auto bad = one_base_operand("check", operands, base.path)) return *bad;

  if (!open_base_read_only(base)) {
    report_error("can't check " + base.path + ": " + msgbase::describe(base.failure));
    return kExitFailed;
  }
  msgbase::ScopedBase closer(base);
  Checker checker(base);
  try {
    run_check(checker);
  } catch (const CantCheck& e) {
    report_error("can't check " + base.path + ": " + msgbase::describe(e.why));
    return kExitFailed;
  } catch (const std::bad_alloc&) {
    report_error("can't check " + base.path + ": out of memory");
    return kExitFailed;
  }

  const std::vector<Finding>& damage = checker.damage();
  if (json) {
    JsonWriter out(std::cout);
    out.begin_array("damage");
    for (const Finding& d : damage) out.element(d.text);
    out.end_array();
    out.begin_array("leaks");
    for (const std::string& l : checker.leaks()) out.element(l);
    out.end_array();
    if (!checker.in_flight().empty()) {
      out.begin_array("in_flight");
      for (const std::string& f : checker.in_flight()) out.element(f);
      out.end_array();
    }
    out.finish();
  } else {
    for (const Finding& d : damage) std::cout << "damage: " << d.text << '\n';
    for (const std::string& l : checker.leaks()) std::cout << "leak: " << l << '\n';
    for (const std::string& f : checker.in_flight()) std::cout << "in flight: " << f << '\n';
    std::cout << base.path << ": " << plural(checker.messages(), "message", "messages") << ", ";
    if (damage.empty() && checker.leaks().empty()) {
      std::cout << "no problems found\n";
    } else {
      std::cout << (damage.empty()
                        ? std::string("no damage")
                        : plural(damage.size(), "problem of damage", "problems of damage"))
                << ", " << plural(checker.leaks().size(), "leak", "leaks") << '\n';
    }
  }
  return damage.empty() ? kExitOk : kExitProblems;
}

}  // namespace mbtool
