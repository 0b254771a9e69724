#include "webmappage.h"

std::string webMapPage()
{
	return R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Stonewick map</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/leaflet/leaflet.css">
<style>
  html, body, #map { height: 100%; margin: 0; background: #1b1d22; }
  .leaflet-container { background: #1b1d22; }
  #pointer { position: absolute; bottom: 8px; left: 8px; z-index: 1000;
    background: rgba(255, 255, 255, 0.85); padding: 2px 8px; border-radius: 4px;
    font: 13px/1.6 sans-serif; }
  .player-name { font: bold 12px sans-serif; }
</style>
</head>
<body>
<div id="map"></div>
<div id="pointer">X, Z</div>
<script src="/leaflet/leaflet.js"></script>
<script>
"use strict";
// Leaflet's simple coordinates: longitude is the node column's X, latitude
// its Z; at zoom 0 a tile pixel is one column, the column X, Z covering
// longitudes X to X + 1 and latitudes Z - 1 to Z.
const state = { tilesLoaded: 0, tilesFailed: 0, markers: {}, seq: 0 };
const map = L.map("map", { crs: L.CRS.Simple, minZoom: -6, maxZoom: 3,
  zoomControl: true, attributionControl: false }).setView([0, 0], 0);
const tiles = L.tileLayer("/tiles/{z}/{x}/{y}.png?v={v}", {
  tileSize: 256, minZoom: -6, maxZoom: 3, minNativeZoom: -6, maxNativeZoom: 0,
  noWrap: true, v: 0 });
tiles.on("tileload", () => { state.tilesLoaded++; });
tiles.on("tileerror", () => { state.tilesFailed++; });
tiles.addTo(map);

const pointer = document.getElementById("pointer");
map.on("mousemove", (e) => {
  pointer.textContent = Math.floor(e.latlng.lng) + ", " + Math.ceil(e.latlng.lat);
});

function columnCentre(x, z) {
  // A player stands on the node column nearest to its position.
  return [Math.round(z) - 0.5, Math.round(x) + 0.5];
}

async function refreshPlayers() {
  try {
    const reply = await fetch("/players.json", { cache: "no-store" });
    const players = (await reply.json()).players;
    const seen = {};
    for (const p of players) {
      seen[p.name] = true;
      let marker = state.markers[p.name];
      if (!marker) {
        marker = L.circleMarker(columnCentre(p.x, p.z), { radius: 6, color: "#fff",
          weight: 2, fillColor: "#e0322d", fillOpacity: 1 }).addTo(map);
        marker.bindTooltip(p.name, { permanent: true, direction: "right",
          className: "player-name" });
        state.markers[p.name] = marker;
      }
      marker.setLatLng(columnCentre(p.x, p.z));
      marker.player = p;
    }
    for (const name of Object.keys(state.markers)) {
      if (!seen[name]) {
        state.markers[name].remove();
        delete state.markers[name];
      }
    }
  } catch (e) {
    // The server is restarting; the next round tries again.
  }
}

// Draws again the tiles on screen that changed since the last look.
async function refreshTiles() {
  try {
    const reply = await fetch("/changes.json?since=" + state.seq, { cache: "no-store" });
    const changes = await reply.json();
    if (changes.reload) {
      tiles.options.v = changes.seq;
      tiles.redraw();
    } else {
      for (const name of changes.tiles) {
        const [z, x, y] = name.split("/").map(Number);
        const tile = tiles._tiles[x + ":" + y + ":" + z];
        if (tile) {
          tile.el.src = "/tiles/" + name + ".png?v=" + changes.seq;
        }
      }
    }
    state.seq = changes.seq;
  } catch (e) {
  }
}

// The colour shown for column x, z (the zoom 0 tile must be on screen).
function pixelAt(x, z) {
  const tx = Math.floor(x / 256), ty = Math.floor(-z / 256);
  const tile = tiles._tiles[tx + ":" + ty + ":0"];
  if (!tile || !tile.loaded || !tile.el.complete) {
    return "";
  }
  const canvas = document.createElement("canvas");
  canvas.width = 256;
  canvas.height = 256;
  const context = canvas.getContext("2d");
  context.drawImage(tile.el, 0, 0);
  const px = x - 256 * tx, py = -z - 256 * ty;
  return Array.from(context.getImageData(px, py, 1, 1).data).join(",");
}

window.stonewickMap = { map, tiles, state, pixelAt };
refreshPlayers();
refreshTiles();
setInterval(refreshPlayers, 1000);
setInterval(refreshTiles, 1000);
</script>
</body>
</html>
)PAGE";
}
