-- /where answers with the position of the player who asks, in nodes.

stonewick.register_command("where", "tells you where you stand, in nodes", function(name)
	if name == nil then
		return "The console stands nowhere."
	end
	for _, player in ipairs(stonewick.players()) do
		if player.name == name then
			return string.format("You are at (%d, %d, %d).", player.x, player.y, player.z)
		end
	end
	return "You are not in the world."
end)
