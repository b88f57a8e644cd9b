// The catalogue texts as embedded at build time: one record per catalogue file.
#pragma once

struct HmCatalogueData {
    const char *name;              // the file's name: a catalogue number, or "status"
    const char *text;              // the file's lines: a number, blanks, the text
};
extern const HmCatalogueData hm_catalogue_data[];
extern const int hm_catalogue_count;
