// Takes the place of the browser executor script in a development distribution. The actuator
// measures and pins it like the real one; it does nothing and ends at once.
process.exitCode = 0;
