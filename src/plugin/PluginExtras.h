#pragma once
// The plugin objects that KavixPluginExtras may be asked about.
namespace kvx {

class MediaServer;

// Constructor and destructor of MediaServer: from registration to
// withdrawal the extras answer for the object.
void registerExtrasObject(MediaServer* object);
void withdrawExtrasObject(MediaServer* object);

} // namespace kvx
