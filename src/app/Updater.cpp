/*
 * Builds the Updater, turning a null URL or directory into empty text.
 */
#include "app/Updater.h"

Updater::Updater(const char* url, const char* directory, UpdaterDisplayInterface& display_)
    : server_url(url ? url : ""), updater_directory(directory ? directory : ""), display(display_) {}

Updater::~Updater() = default;
