#include "set_up_note.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// This run of ctest, the parent of every case: its process id and its start
// time, so that a later run given the same id is not taken for it.
std::string this_run()
{
    const std::string ctest = std::to_string(getppid());
    std::ifstream stat("/proc/" + ctest + "/stat");
    std::string fields;
    std::getline(stat, fields);
    // The fields after the name in parentheses start with the third; the
    // start time is the 22nd.
    std::istringstream after_name(fields.substr(fields.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 22 && after_name >> field; ++i) { }
    return ctest + " " + field;
}

} // namespace

void note_set_up_outcome(const std::string& file, bool passed)
{
    if (passed)
        std::remove(file.c_str());
    else
        std::ofstream(file) << this_run() << "\n";
}

bool set_up_failed_in_this_run(const std::string& file)
{
    std::ifstream note(file);
    std::string run;
    return std::getline(note, run) && run == this_run();
}
