#!/usr/bin/env python3
"""Turns a copy of the tree into the next release for the upgrade check: the package version
one patch level up with its changelog entry, the program's version marked "-next", and one
migration more (the table upgrade_check), as a release that changes the schema would bring.

    cd COPY && python3 next_version.py

Only the migration list changes in the store, so the build of the next release recompiles
little. Fails when the tree no longer looks as this expects.
"""
import datetime
import email.utils
import re
import sys


def edit(path, pattern, repl, count=1):
    text = open(path).read()
    new, n = re.subn(pattern, repl, text, count=count, flags=re.S)
    if n != count:
        sys.exit("next_version: %s: %r not found" % (path, pattern))
    open(path, "w").write(new)
    return text


cmake = open("CMakeLists.txt").read()
m = re.search(r"^project\(corvane VERSION (\d+)\.(\d+)\.(\d+)", cmake, re.M)
if not m:
    sys.exit("next_version: no project version in CMakeLists.txt")
old = "%s.%s.%s" % m.groups()
new = "%s.%s.%d" % (m.group(1), m.group(2), int(m.group(3)) + 1)
edit("CMakeLists.txt", r"(project\(corvane VERSION )%s" % re.escape(old), r"\g<1>" + new)

changelog = open("debian/changelog").read()
entry = ("corvane (%s) unstable; urgency=medium\n\n"
         "  * The next release, as the systemd test installs it over the last one.\n\n"
         " -- Solvanta Corvane team <corvane@solvanta.com>  %s\n\n"
         % (new, email.utils.format_datetime(datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)).replace("-0000", "+0000")))
open("debian/changelog", "w").write(entry + changelog)

edit("src/common/version.hpp", r'(kVersion = ")([^"]*)(")', r"\g<1>\g<2>-next\g<3>")

mig = "src/store/migrations.cpp"
text = open(mig).read()
nums = [int(n) for n in re.findall(r"constexpr std::string_view kMigration(\d+) =", text)]
if not nums:
    sys.exit("next_version: no migrations in " + mig)
n = max(nums) + 1
edit(mig, r"(constexpr std::array kMigrations\{)",
     'constexpr std::string_view kMigration%d = R"sql(\n'
     "CREATE TABLE upgrade_check (note TEXT NOT NULL);\n"
     "INSERT INTO upgrade_check (note) VALUES ('migrated by the next release');\n"
     ')sql";\n\n\\1' % n)
edit(mig, r"(kMigration%d)(\};)" % (n - 1), r"\1, kMigration%d\2" % n)
edit(mig, r"static_assert\(kMigrations\.size\(\) == kSchemaVersion\);",
     "static_assert(kMigrations.size() == kSchemaVersion + 1);")
print(new)
