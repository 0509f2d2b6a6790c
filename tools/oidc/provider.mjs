// A local OpenID Connect provider (the npm package oidc-provider) for the
// tests and the demo: one public native client that must use PKCE (S256)
// and may redirect to http://127.0.0.1:<any port>/callback, RS256 signing
// keys made at start, and the provider's own interactive login and consent
// pages (any password is accepted; the login name is the account).
//
//   node tools/oidc/provider.mjs [--port N] [--client-id ID]
//
// Listens on 127.0.0.1 only and prints "issuer URL" once it accepts
// connections; runs until SIGINT or SIGTERM.
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import http from 'node:http';
import { parseArgs } from 'node:util';

import Provider from 'oidc-provider';

const { values: opts } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    'client-id': { type: 'string', default: 'kamvio-media-sync' },
  },
});

// The people who can sign in; any other login name signs in with the name itself.
const people = {
  jana: { name: 'Jana Nováková', email: 'jana@example.invalid' },
  petr: { name: 'Petr Svoboda', email: 'petr@example.invalid' },
};

function signingKey() {
  const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = privateKey.export({ format: 'jwk' });
  return { ...jwk, kid: 'rs256-' + randomBytes(6).toString('hex'), use: 'sig', alg: 'RS256' };
}

const server = http.createServer();
server.listen(Number(opts.port), '127.0.0.1', () => {
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const provider = new Provider(issuer, {
    clients: [
      {
        client_id: opts['client-id'],
        application_type: 'native', // a loopback redirect matches with any port
        token_endpoint_auth_method: 'none',
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
        redirect_uris: ['http://127.0.0.1/callback'],
      },
    ],
    jwks: { keys: [signingKey()] },
    cookies: { keys: [randomBytes(32).toString('hex')] },
    claims: {
      openid: ['sub'],
      profile: ['name', 'preferred_username'],
      email: ['email', 'email_verified'],
    },
    // The name and e-mail address travel in the ID token itself, not only
    // through the userinfo endpoint.
    conformIdTokenClaims: false,
    // The application asks for no offline_access; it keeps a refresh token all the same.
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    pkce: { required: () => true },
    features: { devInteractions: { enabled: true } },
    async findAccount(ctx, id) {
      const p = people[id] || { name: id, email: '' };
      return {
        accountId: id,
        async claims() {
          const c = { sub: id, name: p.name, preferred_username: id };
          if (p.email) Object.assign(c, { email: p.email, email_verified: true });
          return c;
        },
      };
    },
  });
  // The provider's notes on its development settings are not for this use.
  provider.on('server_error', (ctx, err) => console.error('oidc-provider:', err));
  server.on('request', provider.callback());
  console.log(`issuer ${issuer}`);
});

for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => server.close(() => process.exit(0)));
