# The source tree is split into layers, one folder of src/ each, listed here
# from the bottom up. A layer builds into a library of its own and may include
# only headers of its own layer and of the layers it stands on, directly or
# through them (STONEWICK_LAYER_BELOW_<layer>, a list: a layer may stand on
# several). The client sits on the game layer and the server on the plugins
# layer above it; they never see each other.
#
#   base     utility, debug streams, settings, exceptions, files, byte order
#   net      the socket and the reliable connection over UDP
#   nodes    node contents and their properties, materials, light values
#   terrain  heightmaps: the master heightmap and the sectors' corner heights
#   items    items, inventories, crafting, players
#   store    the storage interface of the world, its backends (files,
#            SQLite, PostgreSQL) and migration between them
#   world    blocks, sectors, the map, the light engine, water, generation,
#            the world's own storage format, objects, the environment and
#            the reader of a map directory
#   game     the game protocol and the rules of play
#   render   pictures of a world seen from above, from any source of blocks:
#            stonewickmap's picture and the web map's tiles; sits on world
#   plugins  the Lua plugins: their sandboxes, the stonewick table, the host
#   server   the server, its clients, the emerge thread, the entry point
#   client   the headless client
set(STONEWICK_LAYERS base net nodes terrain items store world game render plugins server client)
set(STONEWICK_LAYER_BELOW_base "")
set(STONEWICK_LAYER_BELOW_net base)
set(STONEWICK_LAYER_BELOW_nodes base)
set(STONEWICK_LAYER_BELOW_terrain base)
set(STONEWICK_LAYER_BELOW_items nodes)
set(STONEWICK_LAYER_BELOW_store base)
set(STONEWICK_LAYER_BELOW_world items terrain store)
set(STONEWICK_LAYER_BELOW_game world)
set(STONEWICK_LAYER_BELOW_plugins game)
set(STONEWICK_LAYER_BELOW_server plugins net render)
set(STONEWICK_LAYER_BELOW_client game net)
set(STONEWICK_LAYER_BELOW_render world)
