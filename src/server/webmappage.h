// The web map's HTML page: Leaflet (served by the server under /leaflet/)
// on the tiles of /tiles/, the players of /players.json as named markers
// every second, the tiles /changes.json names drawn again, and the node
// column under the pointer. Nothing it loads comes from elsewhere.
//
// For tests in a browser it keeps window.stonewickMap: the Leaflet map,
// counts of tiles loaded and failed, the markers by name, and
// pixelAt(x, z), the colour the page shows for a node column as
// "r,g,b,a" ("" while that tile is not loaded).
#pragma once

#include <string>

std::string webMapPage();
