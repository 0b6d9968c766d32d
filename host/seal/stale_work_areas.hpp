// Work areas left by runs of seal that did not finish (killed, or the machine stopped): a later
// run into the same DEST removes them, so that they neither pile up beside DEST nor keep an
// empty DEST from being empty.
#pragma once

#include <string>

// Removes every work area of destination (new, or existing when destination_exists) that a run
// of seal made and that no running seal holds, each with one line that says so; a work area
// that cannot be removed is reported and left. Nothing else is touched, and no link followed.
void remove_stale_work_areas(const std::string& destination, bool destination_exists);
