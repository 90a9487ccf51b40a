// AVI (.avi, .divx): the RIFF "AVI " header list gives the main header
// (picture size, frame count and time), each stream's header and format
// (the video's codec and size, the audio's format, rate and channels), and
// the INFO list the title, artist, genre, date and comment; the movie data
// is stepped over. The duration is the video stream's length at its rate.
// DLNA names no profile for AVI.
#pragma once

#include <cstdint>

#include "dlna/media/info_media.h"

int avi_info_get(media_info* info);
