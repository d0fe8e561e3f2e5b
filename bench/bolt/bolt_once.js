// Whole-process benchmark (a), the official JavaScript driver: create a driver, verify
// connectivity, run one small query, close. BOLT_BENCH_URI and BOLT_BENCH_PASSWORD name the
// server (user neo4j).
'use strict'
const neo4j = require('neo4j-driver')

async function main () {
  const driver = neo4j.driver(process.env.BOLT_BENCH_URI,
    neo4j.auth.basic('neo4j', process.env.BOLT_BENCH_PASSWORD), { disableLosslessIntegers: true })
  try {
    await driver.verifyConnectivity({ database: 'neo4j' })
    const session = driver.session({ database: 'neo4j' })
    try {
      const result = await session.run('RETURN 1 AS n')
      if (result.records.length !== 1 || result.records[0].get(0) !== 1) throw new Error('unexpected answer')
    } finally {
      await session.close()
    }
  } finally {
    await driver.close()
  }
}

main().catch((e) => { console.error(e); process.exit(1) })
