# The source tree is split into layers, one folder of src/ each, listed here
# from the bottom up. A layer builds into a library of its own and may include
# only headers of its own layer and of the layers below it; the client and the
# server both sit on the game layer and never see each other.
#
#   base    utility, debug streams, settings, exceptions, files, byte order
#   net     the socket and the reliable connection over UDP
#   world   nodes, blocks, sectors, the map, light, water, generation,
#           storage, objects, inventory, crafting, players, environment
#   game    the game protocol and the rules of play
#   plugins the Lua plugins: their sandboxes and the stonewick table
#   server  the server, its clients, the emerge thread, the entry point
#   client  the headless client
#   render  pictures of a map directory (stonewickmap); sits on world, and
#           nothing in src/ uses it
set(STONEWICK_LAYERS base net world game plugins server client render)
set(STONEWICK_LAYER_BELOW_base "")
set(STONEWICK_LAYER_BELOW_net base)
set(STONEWICK_LAYER_BELOW_world net)
set(STONEWICK_LAYER_BELOW_game world)
set(STONEWICK_LAYER_BELOW_plugins game)
set(STONEWICK_LAYER_BELOW_server plugins)
set(STONEWICK_LAYER_BELOW_client game)
set(STONEWICK_LAYER_BELOW_render world)
