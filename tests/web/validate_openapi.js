// Validates OpenAPI documents (files named on the command line) with
// swagger-parser: structure against the OpenAPI schema of their version,
// references, unique operation ids and path parameters. Prints one line of
// JSON per document: its version and operation ids; exits 1 on the first
// invalid one with the validator's message.
const SwaggerParser = require("@apidevtools/swagger-parser");

async function main() {
  for (const file of process.argv.slice(2)) {
    try {
      const api = await SwaggerParser.validate(file);
      const ids = [];
      for (const [path, item] of Object.entries(api.paths || {}))
        for (const [method, op] of Object.entries(item)) ids.push([method, path, op.operationId]);
      console.log(JSON.stringify({file, openapi: api.openapi, operations: ids}));
    } catch (e) {
      console.error(file + ": " + e.message);
      process.exit(1);
    }
  }
}
main();
